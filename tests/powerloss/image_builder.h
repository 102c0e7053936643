// image_builder.h -- replays a file-system trace (trace_format.h) and
// writes the data directory a power failure at any point of it could
// leave behind, under a model of what a file system keeps.
//
// The replay keeps, for every file, its bytes now and its bytes as of its
// last fsync or fdatasync, and for every folder its names now and the
// names that would survive.  Which names survive is the model:
//   kExt4   names as of the last journal commit: an fsync or fdatasync of
//           any folder, an fdatasync of a file whose size changed (or that
//           was made or given space) since its previous sync, an fsync of
//           a file changed at all since then.  ext4 commits every pending
//           name change of the file system in that one transaction.
//   kPosix  names only as of the last fsync or fdatasync of the folder that
//           holds them, which is all POSIX promises.
// Under both, a file's bytes are those of its last sync (none: empty), and
// nothing written since survives.  The two caches written through shared
// mappings (MappedCache in trace_format.h) are left out of every image:
// they are rebuilt when missing.
#ifndef TESTS_POWERLOSS_IMAGE_BUILDER_H
#define TESTS_POWERLOSS_IMAGE_BUILDER_H

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "trace_format.h"

namespace powerloss {

enum class Model { kExt4, kPosix };
const char* ModelName(Model model);  // "ext4", "posix"

class ImageBuilder {
 public:
  ImageBuilder();
  ImageBuilder(const ImageBuilder&) = delete;
  ImageBuilder& operator=(const ImageBuilder&) = delete;

  // Applies one record, base records included.  False, with *error, when
  // the record does not fit the state so far (a name that is not there, a
  // file never seen, a move the trace cannot follow).
  bool Apply(const Record& record, std::string* error);

  // Writes into the existing, empty folder `dir` the data directory that
  // `model` says survives a power failure now: folders 0770, files 0660,
  // sparse where their bytes are zero.  False, with *error, on a failed
  // file call.
  bool WriteImage(Model model, const std::string& dir, std::string* error) const;

  // The path an inode was last known by, for messages ("?" if none).
  std::string PathOf(uint64_t ino) const;

 private:
  static constexpr size_t kPageBytes = 4096;
  using Page = std::array<char, kPageBytes>;
  // A file's bytes: pages shared between copies until written, null pages
  // all zeros.
  struct Content {
    uint64_t size = 0;
    std::vector<std::shared_ptr<Page>> pages;
  };
  struct Inode;
  using Names = std::map<std::string, std::shared_ptr<Inode>>;
  struct Inode {
    bool dir = false;
    Content now;
    Content synced;            // as of the last sync; empty if never synced
    uint64_t synced_size = 0;  // the size at the last sync
    bool fresh = false;        // made since its last sync (or never synced)
    bool allocated = false;    // given space (fallocate) since its last sync
    bool changed = false;      // written or resized since its last sync
    Names names;               // a folder's names now
    Names durable_posix;       // as of its last sync
    Names durable_ext4;        // as of the last journal commit
  };

  // Splits `path` into its folder (looked up in the names now) and its
  // last part.  False when the folder is not there.
  bool Parent(const std::string& path, std::shared_ptr<Inode>* dir, std::string* name,
              std::string* error) const;
  // The inode at `path` now, or null.
  std::shared_ptr<Inode> Lookup(const std::string& path) const;
  // The file an inode number now stands for, or null with *error.
  std::shared_ptr<Inode> FileOf(uint64_t ino, std::string* error) const;
  // Writes `size` bytes of `data` (null: zeros) at `offset`.
  static void WriteBytes(Content* content, uint64_t offset, const char* data, uint64_t size);
  static void Resize(Content* content, uint64_t size);
  // A journal commit: every folder's names now become its ext4 names.
  void CommitNames();
  void Sync(const std::shared_ptr<Inode>& inode, bool datasync);
  // Writes folder `inode`'s surviving names under `dir` (relative `rel`).
  bool WriteFolder(Model model, const Inode& inode, const std::string& dir, const std::string& rel,
                   std::unordered_map<const Inode*, std::string>* written,
                   std::string* error) const;

  std::shared_ptr<Inode> root_;
  std::unordered_map<uint64_t, std::shared_ptr<Inode>> by_ino_;
  std::unordered_map<uint64_t, std::string> path_of_;
  std::vector<std::weak_ptr<Inode>> folders_;
  bool base_done_ = false;
};

// A one-line description of `record` for failure reports, inode numbers
// shown as the paths `builder` knew them by.
std::string Describe(const Record& record, const ImageBuilder& builder);

}  // namespace powerloss

#endif  // TESTS_POWERLOSS_IMAGE_BUILDER_H
