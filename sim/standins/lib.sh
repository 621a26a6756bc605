# Sourced by every stand-in and fault wrapper of a simulated appliance, which sets
# kelosim_name to the program's short name first; "$@" are the program's arguments.
# Shell built-ins only, so that any other program can itself be wrapped.
#
# /.kelosim/calls/NAME   one line per call: the arguments, separated by blanks
# /.kelosim/count/NAME   the number of calls so far
# /.kelosim/faults/NAME  rules, one per line: CALL<TAB>GLOB<TAB>ACTION
#                        CALL is a call number or "*", GLOB is matched against the
#                        arguments joined by blanks, ACTION is "exit N" or "signal SIG"
kelosim_state=/.kelosim
printf '%s\n' "$*" >> "$kelosim_state/calls/$kelosim_name"
kelosim_call=0
[ -f "$kelosim_state/count/$kelosim_name" ] && read -r kelosim_call < "$kelosim_state/count/$kelosim_name"
kelosim_call=$((kelosim_call + 1))
echo "$kelosim_call" > "$kelosim_state/count/$kelosim_name"
if [ -f "$kelosim_state/faults/$kelosim_name" ]; then
    kelosim_tab=$(printf '\t')
    while IFS=$kelosim_tab read -r kelosim_when kelosim_glob kelosim_action; do
        [ "$kelosim_when" = "*" ] || [ "$kelosim_when" = "$kelosim_call" ] || continue
        # shellcheck disable=SC2254
        case "$*" in
            $kelosim_glob)
                case "$kelosim_action" in
                    "exit "*) exit "${kelosim_action#exit }" ;;
                    "signal "*) kill -s "${kelosim_action#signal }" $$ ;;
                esac
                ;;
        esac
    done < "$kelosim_state/faults/$kelosim_name"
fi
# A stand-in's configured exit status and output: /.kelosim/config/NAME.status, NAME.out
kelosim_config=$kelosim_state/config/$kelosim_name
