// The file a run's record is appended to. Several stations may append to one file at once:
// it is opened for appending only, and each record goes out in one write, which the system
// puts at the file's end as a whole.
#pragma once

#include <span>

struct record_file_t;

// Opens `path` exactly as named, for appending, creating it when missing. Null on failure,
// with the system's reason in record_file_failure().
record_file_t *record_file_open(const char *path);
const char *record_file_failure();

// Appends `text` in a single write; false (the reason in record_file_failure()) when the
// system did not take all of it.
bool record_file_append(record_file_t *file, std::span<const char> text);
void record_file_close(record_file_t *file);
