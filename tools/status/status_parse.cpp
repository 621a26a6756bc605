// The readers of texts that others may have written: the progress record, a checksum
// list, a version file and the update log's lines. Text in, findings out: only the
// documented shapes are taken, anything else is refused.
#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "kelo_boot.h"
#include "status.h"

namespace {

constexpr size_t kLineBuffer = 512;  // the verifier reads a list line with this buffer
constexpr size_t kMaxValueDigits = 9;

bool AllDigits(std::string_view text) {
    return !text.empty() && text.size() <= kMaxValueDigits &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A name in a list is a file of the list's own directory, never a path.
bool PlainName(std::string_view name) { return name != "." && name != ".." && name.find('/') == std::string_view::npos; }

std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    return text;
}

}  // namespace

std::string ListEntry::Key() const { return checksum + " " + size + " " + name; }

bool ParseProgressRecord(std::string_view text, ProgressRecord &record) {
    // "%c:%d:" and blanks: bytes of a longer earlier record stay behind a shorter one.
    if (text.size() < 4 || std::string_view("APCRS").find(text[0]) == std::string_view::npos || text[1] != ':') {
        return false;
    }
    const size_t end = text.find(':', 2);
    if (end == std::string_view::npos) return false;
    std::string_view value = text.substr(2, end - 2);
    const bool blNegative = !value.empty() && value[0] == '-';
    if (blNegative) value.remove_prefix(1);
    if (!AllDigits(value) || value.size() > 3) return false;
    for (const char c : text.substr(end + 1)) {
        if (c != ' ') return false;
    }
    const int number = std::stoi(std::string(value));
    if (number > 100) return false;
    record.letter = text[0];
    record.value = blNegative ? -number : number;
    return true;
}

ChecksumList ParseChecksumList(std::string_view text) {
    ChecksumList list;
    KELOChecksumTotals totals;
    while (!text.empty()) {
        const size_t newline = text.find('\n');
        const std::string_view line = text.substr(0, newline);
        text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
        if (line.size() >= kLineBuffer - 1 || line.find('\0') != std::string_view::npos) {
            list.problem = "a line longer than a list line can be";
            return list;
        }
        const std::string lineText = std::string(line) + "\n";
        if (line.empty()) {
            list.problem = "an empty line";
            return list;
        }
        if (line[0] == '#') {
            KELOChecksumTotals trailer;
            if (!KELOChecksumTrailerParse(lineText.c_str(), &trailer) || trailer.sizes != totals.sizes ||
                trailer.positions != totals.positions || trailer.sums != totals.sums) {
                list.problem = "a trailer that does not match its lines";
            }
            break;  // lines after the trailer are not read
        }
        KELOChecksumEntry entry;
        if (!KELOChecksumLineParse(lineText.c_str(), &entry)) {
            list.problem = "a malformed line";
            return list;
        }
        if (!PlainName(entry.szName)) {
            list.problem = "an entry outside its directory";
            return list;
        }
        KELOChecksumTotalsAdd(&totals, entry);
        list.entries.push_back({entry.szChecksum, entry.szSize, entry.szName, entry.szPosition, entry.szSum});
    }
    if (list.problem.empty() && list.entries.empty()) list.problem = "no entry";
    return list;
}

bool ParseRelease(std::string_view text, std::string &release) {
    std::string major, minor, build;
    while (!text.empty()) {
        const size_t newline = text.find('\n');
        const std::string_view line = text.substr(0, newline);
        text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
        const size_t equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view key = Trimmed(line.substr(0, equals));
        std::string_view value = Trimmed(line.substr(equals + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        if (!AllDigits(value)) continue;
        if (key == "majorversion" && major.empty()) major = value;
        if (key == "minorversion" && minor.empty()) minor = value;
        if (key == "buildnumber" && build.empty()) build = value;
    }
    if (major.empty() || minor.empty() || build.empty()) return false;
    // As the running release is shown: the numbers without leading zeros.
    const auto number = [](const std::string &digits) { return std::to_string(std::stol(digits)); };
    release = number(major) + "." + number(minor) + "-" + number(build);
    return true;
}

bool ParseLogLine(std::string_view line) {
    // "%Y/%m/%d %H:%M:%S", a tab, the text.
    constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd\t";
    if (!line.empty() && line[0] == '\t') return true;  // the time could not be told
    if (line.size() < kShape.size()) return false;
    for (size_t i = 0; i < kShape.size(); ++i) {
        const bool blDigit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
        if (kShape[i] == 'd' ? !blDigit : line[i] != kShape[i]) return false;
    }
    return true;
}
