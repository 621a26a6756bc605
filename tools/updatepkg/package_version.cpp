// The VERSION values that the updater reads back as they were meant: checked before a
// package is written, and again when a package is checked.
#include <cstdio>
#include <cstring>
#include <string>

#include "package.h"

namespace {

// The updater's value buffers (without the terminator) and how it reads each key.
struct VersionRule {
    const char *key;
    size_t maxLength;
    bool number;
    bool required;
    bool nonZero;        // the updater refuses a build number of 0
    long long minimum;   // the smallest value the appliance accepts
    long long maximum;   // the largest value that reads back as written
};
constexpr long long kAny = -1;
// Major versions below 2 are refused on every appliance (code 13); the version code keeps
// the minor version modulo 100, so 6.100 would read as 6.0.
constexpr VersionRule kRules[] = {
    {"unique", 128, false, true, false, kAny, kAny},
    {"productversion", 32, false, false, false, kAny, kAny},
    {"majorversion", 4, true, true, false, 2, kAny},
    {"minorversion", 4, true, true, false, kAny, 99},
    {"buildphase", 16, false, true, false, kAny, kAny},
    {"buildnumber", 8, true, true, true, kAny, kAny},
    {"extractsize", 18, true, true, false, kAny, kAny},
    {"packageextractsize", 18, true, true, false, kAny, kAny},
    {"indexdbextractsize", 18, true, true, false, kAny, kAny},
    {"kelohdpackimgextractsize", 18, true, true, false, kAny, kAny},
};

const VersionRule *RuleOf(const std::string &key) {
    for (const VersionRule &rule : kRules) {
        if (key == rule.key) return &rule;
    }
    return nullptr;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::string Quoted(const std::string &value) {
    std::string quoted = "\"";
    for (const char c : value) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (c == '\n') {
            quoted += "\\n";
        } else if (byte < 0x20 || byte == 0x7f) {
            char szEscape[8];
            (void)snprintf(szEscape, sizeof(szEscape), "\\x%02x", byte);
            quoted += szEscape;
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

bool IsRequiredVersionKey(const std::string &key) {
    const VersionRule *pRule = RuleOf(key);
    return pRule && pRule->required;
}

std::string VersionValueFault(const std::string &key, const std::string &value) {
    const VersionRule *pRule = RuleOf(key);
    if (!pRule) return "is not a key of VERSION";
    for (const char c : value) {
        // One line, and no quote or backslash: the reader takes the text as it stands.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '"' || c == '\\') {
            return "holds a quote, backslash or control character";
        }
    }
    if (pRule->required && !pRule->number && key == "unique" && value.empty()) return "is empty";
    if (!value.empty() && (IsBlank(value.front()) || IsBlank(value.back()))) {
        return "has blanks at its ends (the updater would read it without them)";
    }
    if (value.size() > pRule->maxLength) {
        return "is longer than the updater's " + std::to_string(pRule->maxLength) + " characters";
    }
    if (!pRule->number) return "";
    if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) return "is not a plain number";
    if (pRule->nonZero && value.find_first_not_of('0') == std::string::npos) return "must not be 0";
    const long long number = std::stoll(value);  // at most 18 digits
    if (pRule->minimum != kAny && number < pRule->minimum) {
        return "is below " + std::to_string(pRule->minimum) + ": every appliance refuses the update (code 13)";
    }
    if (pRule->maximum != kAny && number > pRule->maximum) {
        return "is above " + std::to_string(pRule->maximum) +
               ": the updater keeps the minor version modulo 100 and would read it as " +
               std::to_string(number % 100);
    }
    return "";
}
