// What the restore did, as aligned lines or as JSON for a script.
#include <cstdio>
#include <string>

#include "owners.h"
#include "restore.h"

namespace {

// Written as the JSON object's "schema" member, next to the result, message, status and steps.
constexpr int kSchema = 1;

// Text from outside (file names) is shown without terminal control bytes.
std::string Printable(const std::string &text) {
    std::string shown;
    for (const unsigned char c : text) {
        // Bytes below 0x20 and DEL become four-character escapes; a newline (0x0a), for example,
        // is shown as \x0a. Because c is unsigned, bytes from 0x80 up pass through unchanged, so
        // UTF-8 names stay readable.
        if (c < 0x20 || c == 0x7f) {
            // "\x" plus two hex digits plus the terminating NUL is five bytes, which fits in
            // eight.
            char szEscape[8];
            (void)snprintf(szEscape, sizeof(szEscape), "\\x%02x", c);
            shown += szEscape;
        } else {
            shown += static_cast<char>(c);
        }
    }
    return shown;
}

void PrintText(const RestoreReport &report) {
    for (const RestoreStep &step : report.steps) {
        // Names are padded to 28 columns so the states line up; a longer name pushes its state
        // further right.
        printf("%-28s %s\n", Printable(step.name).c_str(), Printable(step.state).c_str());
    }
    printf("%-28s %s\n", "result", report.result.c_str());
}

void PrintJson(const RestoreReport &report) {
    // The steps array and each step object are added into this object, so all of them are released
    // when answer goes out of scope.
    JsonOwner answer(json_object_new_object());
    json_object *pSteps = json_object_new_array();
    for (const RestoreStep &step : report.steps) {
        json_object *pStep = json_object_new_object();
        json_object_object_add(pStep, "name", json_object_new_string(Printable(step.name).c_str()));
        json_object_object_add(pStep, "state", json_object_new_string(Printable(step.state).c_str()));
        json_object_array_add(pSteps, pStep);
    }
    json_object_object_add(answer.get(), "schema", json_object_new_int(kSchema));
    json_object_object_add(answer.get(), "result", json_object_new_string(report.result.c_str()));
    json_object_object_add(answer.get(), "message", json_object_new_string(Printable(report.message).c_str()));
    json_object_object_add(answer.get(), "status", json_object_new_int(report.status));
    json_object_object_add(answer.get(), "steps", pSteps);
    // Slashes are left unescaped so that paths read as they were written.
    constexpr int kFlags = JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE;
    printf("%s\n", json_object_to_json_string_ext(answer.get(), kFlags));
}

}  // namespace

void PrintReport(const RestoreOptions &options, const RestoreReport &report) {
    if (options.blJson) {
        PrintJson(report);
    } else {
        PrintText(report);
    }
    // Any status other than kRestoreDone also puts the message on stderr, so stdout keeps only the
    // text lines or the single JSON object.
    if (report.status != kRestoreDone) {
        (void)fprintf(stderr, "kelo-update-restore: %s\n", Printable(report.message).c_str());
    }
    (void)fflush(stdout);
}
