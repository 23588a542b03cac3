// The file-transfer back end: the one method set that the engine client
// calls, served by the local workspace (LocalMeter) and by the cloud
// service client (Gauzix).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orvellan::quandrivel {

// CRC-32 (zlib) of a file read in 65,536-byte blocks, as exactly 8
// lower-case hexadecimal digits; "00000000" for an empty file and whenever
// the file cannot be opened or read. Both back ends compare it with their
// copy's to skip uploads of unchanged files.
std::string file_crc32(const std::string& fname);

class FileBackend {
 public:
  virtual ~FileBackend() = default;

  // Refused by the local back end (ConnectionError).
  virtual bool change_passwd() = 0;
  virtual bool terminate() = 0;

  // Copies the job-directory file to localfname (default: the remote
  // name's base name in the current directory).
  virtual void download(const std::string& remotefname, const std::string& localfname = "") = 0;
  // The job directory's CRC text of the file; "00000000" when it has none.
  virtual std::string remote_crc32(const std::string& remotefname) = 0;
  // Whether the job directory holds the local file's content under its
  // base name (false for a missing local file).
  virtual bool exists(const std::string& fname, const std::string& dirname = "") = 0;
  // Puts the file into the job directory under its base name; false when
  // the job directory already holds that content. A missing file is an error.
  virtual bool upload(const std::string& fname, const std::string& dirname = "") = 0;
  // The same under the job-directory name job_name, whatever fname's own
  // base name holds.
  virtual bool upload_as(const std::string& fname, const std::string& job_name) = 0;
  virtual void prepareTemplates() = 0;
  virtual void finishTemplates() = 0;
  // The port of the user's job service; -1 when there is none.
  virtual std::int64_t getRPCport() = 0;
  virtual std::optional<std::int64_t> getPort() const = 0;
  virtual std::string getActualServer() const = 0;
  // Removes the user's job files; true when done.
  virtual bool wipe() = 0;
  virtual const std::string& getToken() const = 0;
};

}  // namespace orvellan::quandrivel
