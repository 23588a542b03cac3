// Whole-file reading with a size bound and whole-file replacement through a
// temporary name in the same folder, with the error kinds and messages of
// the system's file operations ("[Errno 2] No such file or directory: 'x'").
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace orvellan::state {

// Reads the whole file. Throws FileNotFoundError, PermissionError,
// IsADirectoryError or OSError when it cannot be read, and ValueError when
// it is longer than max_bytes.
std::string read_file_bounded(const std::string& path, std::size_t max_bytes);

// What write_file_replacing does with a symbolic link at path. Tools replace
// the link itself: a job's workspace links to the caller's files, and a tool
// must never write through one into the caller's folder.
enum class AtLink { Replace, Follow };

// Whether the new content reaches the disk before it replaces the old: a
// scratch file (one the writing process removes again, or a holding copy it
// reads back itself) need not outlive a crash, and the flush is most of the
// cost of writing a small file.
enum class Durability { Synced, Scratch };

// Replaces (or creates) the file at path with content: writes a temporary
// file beside it, flushes it (Synced) and renames it over path, so readers
// see either the old or the new content. A symbolic link at path is
// replaced, or with AtLink::Follow followed and its target replaced; the new
// file keeps the permission bits of the file it replaces. Throws the OSError
// kinds above when the folder cannot be written.
void write_file_replacing(const std::string& path, std::string_view content,
                          AtLink at_link = AtLink::Replace,
                          Durability durability = Durability::Synced);
// The same with the content given as pieces, written in order without
// joining them first.
void write_file_replacing(const std::string& path, std::span<const std::string_view> pieces,
                          AtLink at_link = AtLink::Replace,
                          Durability durability = Durability::Synced);

// The directory part of a path ("" for a bare file name, "/" for "/x").
std::string directory_part(const std::string& path);
// dir joined with name; a bare name when dir is empty, so a file argument
// without a directory part means the current directory, never "/".
std::string join_path(const std::string& dir, const std::string& name);

// Raises the OSError kind that matches errno_value for an operation on path.
[[noreturn]] void raise_os_error(int errno_value, const std::string& path);

}  // namespace orvellan::state
