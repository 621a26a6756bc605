// The texts of the web UI's pre-check ("updater -p"): every language's strings file must
// hold each text the pre-check reads, with no placeholder it leaves unfilled. Without
// them the pre-check answers 62 with nothing for the UI to show.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "klibc.h"
#include "package.h"

namespace fs = std::filesystem;

namespace {

// The keys the pre-check reads, and whether it fills the first "%s" of the text.
struct TextKey {
    // Key name as looked up in each strings file.
    const char *key;
    // True when the pre-check fills the first "%s", which is then allowed.
    bool format;
};
constexpr TextKey kTextKeys[] = {
    {"not_enough_version", true},  {"full_volume_desc", false},     {"ldap_with_kha_desc", false},
    {"not_supported_pkg_for_kha", true}, {"block_new_kos_dr_desc", false}, {"incompatible_desc", false},
    {"never_support_desc", false}, {"update_to_office3", false}, {"update_to_office3_and_replace_cloud", false},
};
// The default language is checked even if its directory is absent, so its absence is always
// reported.
constexpr const char *kDefaultLanguage = "enu";

// The first printf conversion at or after FROM ("%s", "%d", "%-5.2f" ...), or npos. "%%"
// and a "%" before a blank or the end ("100% full") are plain text.
size_t NextPlaceholder(const std::string &text, size_t from, size_t *pLength) {
    for (size_t at = text.find('%', from); at != std::string::npos; at = text.find('%', at + 1)) {
        size_t end = at + 1;
        // Flags, width, precision and length modifiers are skipped in printf order. For example,
        // "%-5.2lf" ends at 'f', giving length 7.
        end = text.find_first_not_of("-+#0", end);
        end = text.find_first_not_of("0123456789", end);
        if (end != std::string::npos && text[end] == '.') end = text.find_first_not_of("0123456789", end + 1);
        end = text.find_first_not_of("hlLjzt", end);
        // If the text ends inside a conversion, as in "100%", no '%' can follow, so the search
        // stops with none.
        if (end == std::string::npos) return std::string::npos;
        if (strchr("diouxXeEfFgGaAcspn", text[end]) != nullptr) {
            *pLength = end + 1 - at;
            return at;
        }
        // For "%%" the second '%' is stepped over so it cannot start a conversion. A '%' followed
        // by anything else just moves the search on.
        if (text[end] == '%' && end == at + 1) ++at;  // "%%"
    }
    return std::string::npos;
}

// Why a text would not read as written ("" when it would).
std::string PlaceholderFault(const TextKey &key, const std::string &text) {
    // For a key the pre-check formats, a first placeholder that is exactly "%s" is allowed and the
    // search resumes after it; any other placeholder is the fault. "Needs %s or %d" yields "%d",
    // while a non-format key faults on its first "%s".
    size_t length = 0;
    size_t at = NextPlaceholder(text, 0, &length);
    if (at != std::string::npos && key.format && text.compare(at, length, "%s") == 0) {
        at = NextPlaceholder(text, at + length, &length);  // the one the pre-check fills
    }
    if (at == std::string::npos) return "";
    const std::string placeholder = text.substr(at, length);
    return key.format ? "has " + placeholder + ", which the pre-check leaves as it stands (it fills only the first %s)"
                      : "has " + placeholder + ", which the pre-check leaves as it stands (it fills nothing in this text)";
}

void CheckStrings(const std::string &path, const std::string &name, const std::string &said,
                  std::vector<Problem> &problems) {
    struct stat st {};
    // lstat, so a link in place of a strings file counts as not regular.
    const bool exists = lstat(path.c_str(), &st) == 0;
    if (!exists || !S_ISREG(st.st_mode)) {
        const std::string why = exists ? "is not a regular file" : "is missing";
        problems.push_back({"texts-missing", name, "", said + " " + why +
                                                           " (the web UI's pre-check then answers 62 with nothing to show)"});
        return;
    }
    for (const TextKey &key : kTextKeys) {
        // As used here, a call with no buffer returns the size to allocate, and the second call
        // fills a buffer of that size.
        const int cbNeeded = KLIBCFileGetKeyValue(path.c_str(), key.key, nullptr, 0, 0);
        std::string text;
        if (cbNeeded > 0) {
            text.assign(static_cast<size_t>(cbNeeded), '\0');
            // A failed second read clears the text, which is then reported as missing.
            if (KLIBCFileGetKeyValue(path.c_str(), key.key, text.data(), cbNeeded, 0) <= 0) text.clear();
            // Cut at the first NUL, since the buffer also holds the terminator.
            text.resize(strnlen(text.c_str(), text.size()));
        }
        // An empty value is reported the same way as an absent key.
        if (text.empty()) {
            problems.push_back({"text-missing", name, key.key, said + " lacks " + key.key +
                                                                   " (the pre-check would show nothing for it)"});
        } else if (const std::string fault = PlaceholderFault(key, text); !fault.empty()) {
            std::string message = said;
            message += ": ";
            message += key.key;
            message += " " + fault;
            problems.push_back({"text-placeholder", name, key.key, message});
        }
    }
}

}  // namespace

std::vector<Problem> TextsProblems(const std::string &packageDir, const std::string &label) {
    std::vector<Problem> problems;
    const fs::path texts = fs::path(packageDir) / "texts";
    // Messages read "texts/enu/strings" when label is empty, and "<label> enu/strings" when it is
    // not.
    const auto said = [&label](const std::string &relative) { return label.empty() ? "texts/" + relative : label + " " + relative; };
    const std::string defaultName = std::string(kDefaultLanguage) + "/strings";
    CheckStrings((texts / defaultName).string(), "texts/" + defaultName, said(defaultName), problems);
    std::error_code error;
    // A missing texts directory ends the scan quietly; the default language has already been
    // reported.
    for (auto it = fs::directory_iterator(texts, error); !error && it != fs::end(it); it.increment(error)) {
        const std::string language = it->path().filename();
        // Plain files and links inside texts are not taken as languages.
        if (language == kDefaultLanguage || !it->is_directory() || it->is_symlink()) continue;
        const std::string name = language + "/strings";
        CheckStrings((texts / name).string(), "texts/" + name, said(name), problems);
    }
    return problems;
}

std::vector<Problem> LinksLeavingPackage(const std::string &packageDir) {
    std::vector<Problem> problems;
    // Normalised, so relative paths below are computed against a clean top.
    const fs::path top = fs::path(packageDir).lexically_normal();
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(top, error); !error && it != fs::end(it); it.increment(error)) {
        // The walk does not follow links. Each link's target is resolved lexically against the
        // link's own directory, not through the file system.
        if (!it->is_symlink()) continue;
        const fs::path relative = it->path().lexically_relative(top);
        const fs::path target = fs::read_symlink(it->path(), error);
        // A link that cannot be read ends the walk, keeping the problems found so far.
        if (error) break;
        const fs::path resolved = (it->path().parent_path() / target).lexically_normal().lexically_relative(top);
        // An absolute target is always outside. A relative one is outside when it climbs above the
        // top: "a/b" pointing to "../../x" resolves to "../x". An empty result, meaning no
        // relative path to the top exists, counts as outside too.
        if (target.is_absolute() || resolved.empty() || *resolved.begin() == "..") {
            problems.push_back({"link-outside", relative.string(), "", relative.string() + " is a symbolic link to " +
                                                                          target.string() +
                                                                          ", outside the package (it dangles on the appliance)"});
        }
    }
    return problems;
}
