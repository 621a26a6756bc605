# Sourced by every stand-in and fault wrapper of a simulated appliance, which sets
# kelosim_name to the program's short name first; "$@" are the program's arguments.
# Shell built-ins only, so that any other program can itself be wrapped.
#
# /.kelosim/calls/NAME   one line per call: the arguments, separated by blanks
# /.kelosim/count/NAME   the number of calls so far
# /.kelosim/faults/NAME  rules, one per line: WHEN<TAB>GLOB<TAB>ACTION
#                        WHEN is a call number, "*" (every call) or "mN" (the Nth call
#                        whose arguments match); GLOB is matched against the arguments
#                        joined by blanks; ACTION is "exit N", "signal SIG" or "cut"
#                        (every process of the appliance killed, as a power cut stops them)
kelosim_state=/.kelosim
printf '%s\n' "$*" >> "$kelosim_state/calls/$kelosim_name"
kelosim_call=0
[ -f "$kelosim_state/count/$kelosim_name" ] && read -r kelosim_call < "$kelosim_state/count/$kelosim_name"
kelosim_call=$((kelosim_call + 1))
echo "$kelosim_call" > "$kelosim_state/count/$kelosim_name"
if [ -f "$kelosim_state/faults/$kelosim_name" ]; then
    kelosim_tab=$(printf '\t')
    kelosim_rule=0
    while IFS=$kelosim_tab read -r kelosim_when kelosim_glob kelosim_action; do
        kelosim_rule=$((kelosim_rule + 1))
        # shellcheck disable=SC2254
        case "$*" in
            $kelosim_glob)
                case "$kelosim_when" in
                    "*") ;;
                    m*)
                        kelosim_seen=0
                        kelosim_counter=$kelosim_state/count/$kelosim_name.rule$kelosim_rule
                        [ -f "$kelosim_counter" ] && read -r kelosim_seen < "$kelosim_counter"
                        kelosim_seen=$((kelosim_seen + 1))
                        echo "$kelosim_seen" > "$kelosim_counter"
                        [ "m$kelosim_seen" = "$kelosim_when" ] || continue
                        ;;
                    *) [ "$kelosim_when" = "$kelosim_call" ] || continue ;;
                esac
                case "$kelosim_action" in
                    "exit "*) exit "${kelosim_action#exit }" ;;
                    "signal "*) kill -s "${kelosim_action#signal }" $$ ;;
                    cut) kill -9 -1; kill -9 $$ ;;
                esac
                ;;
        esac
    done < "$kelosim_state/faults/$kelosim_name"
fi
# A stand-in's configured exit status and output: /.kelosim/config/NAME.status, NAME.out
kelosim_config=$kelosim_state/config/$kelosim_name
