// The few file and process facilities that differ between Linux and Windows, one call
// each, so that the code above them has one path.
#pragma once

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

namespace zazedura {

// std::fopen by path, whatever the path's characters; mode as std::fopen takes it.
std::FILE* OpenPathFile(const std::filesystem::path& path, const char* mode);

// Flushes the stream and asks the system to put the file on disk.
bool SyncFile(std::FILE* file);
bool SyncDescriptor(int fd);

// Permission bits of an existing file (none when it cannot be looked at), and giving
// them to an open one. Windows keeps no such bits: any file gets 0666, setting is a no-op.
std::optional<unsigned> FilePermissions(const std::filesystem::path& path);
bool SetPermissions(int fd, unsigned mode);

// Renames `from` over `to`, replacing a file that is there.
bool RenameOver(const std::filesystem::path& from, const std::filesystem::path& to);

// An existing file for reading, as a descriptor (-1 and errno when it cannot be opened);
// never waits for the writer of a FIFO.
int OpenForReading(const std::filesystem::path& path);

// Creates and opens a new file from `pattern`, whose last six characters are XXXXXX and
// are replaced by the name made; -1 when none could be made.
int MakeTemporary(std::string& pattern);

// The folder where programs keep their users' settings: $XDG_CONFIG_HOME (absolute) or
// ~/.config on Linux, %APPDATA% on Windows.
std::filesystem::path UserConfigFolder();

// The running program's own file; empty when the system does not say.
std::filesystem::path ExecutablePath();
// A path that opens the running program's own file. Linux: /proc/self/exe, which still
// opens when the file was replaced after we started.
std::filesystem::path ExecutableFile();

// Where the workstation's marker files live: "/" on Linux, drive C on Windows.
std::filesystem::path DefaultSystemRoot();

// Local and UTC calendar time of `t`; false when it has none.
bool LocalTime(std::time_t t, std::tm& local);
bool UtcTime(std::time_t t, std::tm& utc);

}  // namespace zazedura
