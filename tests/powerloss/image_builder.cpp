// image_builder.cpp -- see image_builder.h.
#include "image_builder.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace powerloss {

namespace {

// "<what> <path>: <reason>".
std::string CallFailure(const char* what, const std::string& path) {
  // The reason comes from errno, so call this right after the failed call, before anything else
  // can overwrite it.
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

}  // namespace

const char* ModelName(Model model) { return model == Model::kExt4 ? "ext4" : "posix"; }

ImageBuilder::ImageBuilder() = default;

// Names are split at the last slash: "q/a" gives folder "q" and name "a", while "q" gives folder
// "", which Lookup answers with the root. A path with nothing after its last slash is refused as
// well, since there would be no name to add or remove.
bool ImageBuilder::Parent(const std::string& path, std::shared_ptr<Inode>* dir, std::string* name,
                          std::string* error) const {
  size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "" : path.substr(0, slash);
  *name = slash == std::string::npos ? path : path.substr(slash + 1);
  *dir = Lookup(folder);
  if (*dir == nullptr || !(*dir)->dir || name->empty()) {
    *error = "no folder for " + path;
    return false;
  }
  return true;
}

// Walks the current names one path part at a time from the root. An empty path returns the root
// itself, or null before the root's base record has been applied. A path that goes through a file
// ends in null, because a file's `names` map stays empty.
std::shared_ptr<ImageBuilder::Inode> ImageBuilder::Lookup(const std::string& path) const {
  std::shared_ptr<Inode> at = root_;
  size_t pos = 0;
  while (at != nullptr && pos < path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    auto found = at->names.find(path.substr(pos, next - pos));
    at = found == at->names.end() ? nullptr : found->second;
    // Steps over the slash; after the last part this lands past the end of the path and stops the
    // loop.
    pos = next + 1;
  }
  return at;
}

// Folders are found here too, which kSync relies on: Sync tells the two apart by `dir`.
std::shared_ptr<ImageBuilder::Inode> ImageBuilder::FileOf(uint64_t ino, std::string* error) const {
  auto found = by_ino_.find(ino);
  if (found == by_ino_.end()) {
    *error = "inode " + std::to_string(ino) + " was never opened";
    return nullptr;
  }
  return found->second;
}

// The root is stored under the empty path, so "" means the data directory and "?" means a number
// with no path recorded. Describe depends on that difference.
std::string ImageBuilder::PathOf(uint64_t ino) const {
  auto found = path_of_.find(ino);
  return found == path_of_.end() ? "?" : found->second;
}

// Grows the file first if needed, then works page by page. With 4096-byte pages, 200 bytes at
// offset 4000 become 96 bytes at the end of page 0 and 104 at the start of page 1. Zeros written
// over part of a null page need no work, since that page already reads as zeros.
void ImageBuilder::WriteBytes(Content* content, uint64_t offset, const char* data, uint64_t size) {
  uint64_t end = offset + size;
  if (end > content->size) Resize(content, end);
  uint64_t at = offset;
  while (at < end) {
    size_t page = static_cast<size_t>(at / kPageBytes);
    size_t in_page = static_cast<size_t>(at % kPageBytes);
    size_t take = static_cast<size_t>(std::min<uint64_t>(kPageBytes - in_page, end - at));
    std::shared_ptr<Page>& slot = content->pages[page];
    if (data == nullptr && take == kPageBytes) {
      // Only this content's pointer is dropped; a synced copy that shares the page keeps its
      // bytes.
      slot.reset();  // a whole page of zeros
    } else if (data != nullptr || slot != nullptr) {
      // A page shared with a synced copy is copied before it changes.
      if (slot == nullptr) slot = std::make_shared<Page>(Page{});
      else if (slot.use_count() > 1) slot = std::make_shared<Page>(*slot);
      if (data != nullptr) std::memcpy(slot->data() + in_page, data + (at - offset), take);
      else std::memset(slot->data() + in_page, 0, take);
    }
    at += take;
  }
}

// Cutting 9000 bytes to 5 zeros bytes 5 to 4095 of page 0 and then keeps one page. Growing adds
// null pages, so the new range reads as zeros without using memory.
void ImageBuilder::Resize(Content* content, uint64_t size) {
  if (size < content->size && size % kPageBytes != 0) {
    // The bytes past the new end of the last page read as zeros if the
    // file grows again.
    uint64_t old = content->size;
    uint64_t page_end = std::min<uint64_t>(old, (size / kPageBytes + 1) * kPageBytes);
    // This must run while `size` still has its old value: the range then ends within the file, and
    // WriteBytes does not call back into Resize.
    WriteBytes(content, size, nullptr, page_end - size);
  }
  content->size = size;
  // Rounds up to whole pages: 9000 bytes need 3, and 0 bytes need none.
  content->pages.resize(static_cast<size_t>((size + kPageBytes - 1) / kPageBytes));
}

// Copies the names of every folder, not just the one being synced, because one journal commit
// carries them all. The copied maps hold their inodes, so a file unlinked later stays available
// for the images until another commit drops its name.
void ImageBuilder::CommitNames() {
  for (const std::weak_ptr<Inode>& weak : folders_)
    if (std::shared_ptr<Inode> folder = weak.lock()) folder->durable_ext4 = folder->names;
}

// For a folder only names become durable. For a file its bytes always do, and the names follow
// only when the sync has metadata to commit.
void ImageBuilder::Sync(const std::shared_ptr<Inode>& inode, bool datasync) {
  if (inode->dir) {
    inode->durable_posix = inode->names;
    CommitNames();  // ext4 syncs a folder by committing its journal
    return;
  }
  // An fdatasync after overwriting bytes in place, with the size unchanged, commits nothing, so a
  // pending rename stays pending even on ext4. A plain fsync of the same file would commit it. The
  // test must come before the lines below, which reset all it looks at.
  bool metadata = inode->fresh || inode->allocated || inode->now.size != inode->synced_size ||
                  (!datasync && inode->changed);
  if (metadata) CommitNames();
  // Copies the page pointers, not the pages. From here `now` and `synced` share them, and
  // WriteBytes must copy a page before changing it or the durable bytes would change too.
  inode->synced = inode->now;
  inode->synced_size = inode->now.size;
  inode->fresh = inode->allocated = inode->changed = false;
}

// Changes only the current state, except that kBaseEnd and kSync also move it into the durable
// copies. Records must come in trace order, with the numbers and texts their kind calls for, since
// `n` and `t` are indexed by kind. On false, *error has the reason and the replay should stop
// there.
bool ImageBuilder::Apply(const Record& record, std::string* error) {
  const std::vector<uint64_t>& n = record.numbers;
  const std::vector<std::string>& t = record.texts;
  std::shared_ptr<Inode> dir;
  std::string name;
  switch (record.kind) {
    case Kind::kBaseDir:
    case Kind::kBaseFile:
    case Kind::kMkdir: {
      auto inode = std::make_shared<Inode>();
      inode->dir = record.kind != Kind::kBaseFile;
      // The base folder with the empty path becomes the root. It has to come before every other
      // path, since Parent and Lookup start from it.
      if (record.kind == Kind::kBaseDir && t[0].empty()) {
        root_ = inode;
      } else {
        if (!Parent(t[0], &dir, &name, error)) return false;
        dir->names[name] = inode;
      }
      if (inode->dir) folders_.push_back(inode);
      // Sets the length only, with all pages null; the bytes arrive as kWrite records that follow.
      if (record.kind == Kind::kBaseFile) Resize(&inode->now, n[1]);
      inode->fresh = record.kind == Kind::kMkdir;
      by_ino_[n[0]] = inode;
      path_of_[n[0]] = t[0];
      return true;
    }
    case Kind::kBaseEnd:
      // What was there when recording began is on disk: the test synced it.
      for (auto& [ino, inode] : by_ino_) {
        inode->synced = inode->now;
        inode->synced_size = inode->now.size;
        inode->durable_posix = inode->durable_ext4 = inode->names;
      }
      base_done_ = true;
      return true;
    case Kind::kOpen: {
      if (t[0].empty()) {  // the data directory itself
        // The root has no parent folder to look it up in, so it is matched by inode number alone.
        if (by_ino_.count(n[0]) != 0 && by_ino_.at(n[0]) == root_) return true;
        *error = "open found a data directory the trace does not have";
        return false;
      }
      if (!Parent(t[0], &dir, &name, error)) return false;
      auto found = dir->names.find(name);
      // A created file starts fresh, so its first sync commits names on ext4 even if it is an
      // fdatasync of an empty file.
      if ((n[1] & kOpenCreated) != 0) {
        if (found != dir->names.end()) {
          *error = "open made " + t[0] + ", which was there already";
          return false;
        }
        auto inode = std::make_shared<Inode>();
        inode->fresh = true;
        dir->names[name] = inode;
        // A file system may reuse the number of a deleted file. The number then stands for the new
        // inode, while durable names that still hold the old one keep it alive.
        by_ino_[n[0]] = inode;
      } else if (found == dir->names.end() || by_ino_.count(n[0]) == 0 ||
                 by_ino_.at(n[0]) != found->second) {
        *error = "open found " + t[0] + ", which the trace does not have as inode " +
                 std::to_string(n[0]);
        return false;
      }
      path_of_[n[0]] = t[0];
      if ((n[1] & kOpenTruncated) != 0) {
        std::shared_ptr<Inode> inode = by_ino_.at(n[0]);
        // Truncating a file that is already empty changes nothing, so it gives a later fsync no
        // reason to commit.
        if (inode->now.size != 0) inode->changed = true;
        Resize(&inode->now, 0);
      }
      return true;
    }
    case Kind::kClose:
    case Kind::kSyncRange:  // writes back some pages, promises nothing
    case Kind::kAck: return true;
    case Kind::kWrite:
    case Kind::kZeros: {
      std::shared_ptr<Inode> inode = FileOf(n[0], error);
      if (inode == nullptr) return false;
      if (record.kind == Kind::kWrite) WriteBytes(&inode->now, n[1], t[0].data(), t[0].size());
      else WriteBytes(&inode->now, n[1], nullptr, n[2]);
      // Writes before kBaseEnd only load the starting bytes. Marking them would leave `changed`
      // set, and the first fsync of an untouched file would commit names.
      if (base_done_) inode->changed = true;
      return true;
    }
    case Kind::kTruncate: {
      std::shared_ptr<Inode> inode = FileOf(n[0], error);
      if (inode == nullptr) return false;
      Resize(&inode->now, n[1]);
      inode->changed = true;
      return true;
    }
    case Kind::kFallocate: {
      std::shared_ptr<Inode> inode = FileOf(n[0], error);
      if (inode == nullptr) return false;
      uint64_t mode = n[1], offset = n[2], length = n[3];
      // Zeroing stops at the current end of the file, and growth is handled separately below.
      // Zeroing offset 4, length 100 of a 10-byte file clears 6 bytes, then extends it to 104
      // unless the size is to be kept.
      if ((mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE)) != 0) {
        uint64_t end = std::min(offset + length, inode->now.size);
        if (end > offset) WriteBytes(&inode->now, offset, nullptr, end - offset);
      }
      if ((mode & FALLOC_FL_KEEP_SIZE) == 0 && (mode & FALLOC_FL_PUNCH_HOLE) == 0 &&
          offset + length > inode->now.size)
        Resize(&inode->now, offset + length);
      // `allocated` makes even an fdatasync commit names, though the size may be the same.
      inode->allocated = inode->changed = true;
      return true;
    }
    case Kind::kSync: {
      std::shared_ptr<Inode> inode = FileOf(n[0], error);
      if (inode == nullptr) return false;
      Sync(inode, n[1] != 0);
      return true;
    }
    case Kind::kRename: {
      std::shared_ptr<Inode> to_dir;
      std::string to_name;
      if (!Parent(t[0], &dir, &name, error) || !Parent(t[1], &to_dir, &to_name, error))
        return false;
      auto from = dir->names.find(name);
      if (from == dir->names.end()) {
        *error = "rename of " + t[0] + ", which is not there";
        return false;
      }
      std::shared_ptr<Inode> moving = from->second;
      auto target = to_dir->names.find(to_name);
      // Two names of one inode: POSIX has rename succeed and leave both in place.
      if (target != to_dir->names.end() && target->second == moving) return true;
      constexpr uint64_t kExchange = 2;  // RENAME_EXCHANGE
      if ((n[0] & kExchange) != 0) {
        if (target == to_dir->names.end()) {
          *error = "exchange with " + t[1] + ", which is not there";
          return false;
        }
        std::swap(from->second, target->second);
        return true;
      }
      // `from` is invalid after the erase, which is why the inode was taken into `moving` first.
      // An existing target name is simply replaced.
      dir->names.erase(from);
      to_dir->names[to_name] = moving;
      return true;
    }
    case Kind::kUnlink:
    case Kind::kRmdir: {
      if (!Parent(t[0], &dir, &name, error)) return false;
      // Only the current name goes; the durable maps keep it until a commit or folder sync.
      if (dir->names.erase(name) == 0) {
        *error = "removal of " + t[0] + ", which is not there";
        return false;
      }
      return true;
    }
    case Kind::kLink: {
      std::shared_ptr<Inode> existing = Lookup(t[0]);
      // Parent fills *error itself, so only a missing source needs a message here.
      if (existing == nullptr || !Parent(t[1], &dir, &name, error)) {
        if (existing == nullptr) *error = "link to " + t[0] + ", which is not there";
        return false;
      }
      dir->names[name] = existing;
      return true;
    }
    case Kind::kForeign:
      *error = "a name moved between the data directory and elsewhere: " + t[0];
      return false;
  }
  *error = "unknown record";
  return false;
}

// Recurses from the root, making each folder before its contents. `written` is shared by the whole
// tree, because two names of one inode can lie in different folders: under kPosix, after a rename
// from "q" to "r" with only "r" synced, both names survive.
bool ImageBuilder::WriteFolder(Model model, const Inode& inode, const std::string& dir,
                               const std::string& rel,
                               std::unordered_map<const Inode*, std::string>* written,
                               std::string* error) const {
  const Names& names = model == Model::kExt4 ? inode.durable_ext4 : inode.durable_posix;
  for (const auto& [name, child] : names) {
    std::string path = dir + "/" + name;
    std::string child_rel = rel.empty() ? name : rel + "/" + name;
    if (child->dir) {
      // mkdir's mode is cut by the umask, so chmod sets it exactly; fchmod does the same for
      // files.
      if (::mkdir(path.c_str(), 0770) != 0 || ::chmod(path.c_str(), 0770) != 0) {
        *error = CallFailure("mkdir", path);
        return false;
      }
      if (!WriteFolder(model, *child, path, child_rel, written, error)) return false;
      continue;
    }
    if (MappedCache(child_rel)) continue;
    // A second name of a file already written is a link to it.
    auto first = written->find(child.get());
    if (first != written->end()) {
      if (::link(first->second.c_str(), path.c_str()) != 0) {
        *error = CallFailure("link", path);
        return false;
      }
      continue;
    }
    // O_EXCL makes a leftover file an error instead of mixing it into the image.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
    if (fd < 0) {
      *error = CallFailure("create", path);
      return false;
    }
    bool ok = ::fchmod(fd, 0660) == 0;
    // A file never synced has no pages and size 0 here, so its surviving name becomes an empty
    // file.
    const Content& bytes = child->synced;
    for (size_t page = 0; ok && page < bytes.pages.size(); ++page) {
      if (bytes.pages[page] == nullptr) continue;
      uint64_t offset = uint64_t{page} * kPageBytes;
      // The last page is cut to the file's size: of 9000 bytes, page 2 writes 808.
      size_t size = static_cast<size_t>(std::min<uint64_t>(kPageBytes, bytes.size - offset));
      ok = ::pwrite(fd, bytes.pages[page]->data(), size, static_cast<off_t>(offset)) ==
           static_cast<ssize_t>(size);
    }
    // Gives the file its full length when it ends in skipped zero pages.
    ok = ok && ::ftruncate(fd, static_cast<off_t>(bytes.size)) == 0;
    // Comes before close, which could overwrite errno.
    if (!ok) *error = CallFailure("write", path);
    ::close(fd);
    if (!ok) return false;
    (*written)[child.get()] = path;
  }
  return true;
}

// Changes nothing in the builder, so images of both models can be written at one point and the
// replay carried on.
bool ImageBuilder::WriteImage(Model model, const std::string& dir, std::string* error) const {
  if (root_ == nullptr) {
    *error = "the trace has no starting state";
    return false;
  }
  std::unordered_map<const Inode*, std::string> written;
  return WriteFolder(model, *root_, dir, "", &written, error);
}

// Records that hold only an inode number get their path from `builder` in its present state, so
// describe them at about the point where they are applied.
std::string Describe(const Record& record, const ImageBuilder& builder) {
  const std::vector<uint64_t>& n = record.numbers;
  const std::vector<std::string>& t = record.texts;
  switch (record.kind) {
    case Kind::kBaseDir: return "base folder " + t[0];
    case Kind::kBaseFile: return "base file " + t[0];
    case Kind::kBaseEnd: return "end of the starting state";
    case Kind::kOpen:
      return std::string((n[1] & kOpenCreated) != 0 ? "create " : "open ") + t[0] +
             ((n[1] & kOpenTruncated) != 0 ? " (truncated)" : "");
    case Kind::kClose: return "close " + builder.PathOf(n[0]);
    case Kind::kWrite:
      return "write " + std::to_string(t[0].size()) + " bytes at " + std::to_string(n[1]) + " of " +
             builder.PathOf(n[0]);
    case Kind::kZeros:
      return "write " + std::to_string(n[2]) + " zero bytes at " + std::to_string(n[1]) + " of " +
             builder.PathOf(n[0]);
    case Kind::kTruncate:
      return "ftruncate " + builder.PathOf(n[0]) + " to " + std::to_string(n[1]);
    case Kind::kFallocate:
      return "fallocate " + builder.PathOf(n[0]) + " [" + std::to_string(n[2]) + ", +" +
             std::to_string(n[3]) + ")";
    case Kind::kSync:
      return std::string(n[1] != 0 ? "fdatasync " : "fsync ") +
             (builder.PathOf(n[0]).empty() ? "(data directory)" : builder.PathOf(n[0]));
    case Kind::kSyncRange: return "sync_file_range " + builder.PathOf(n[0]);
    case Kind::kRename: return "rename " + t[0] + " -> " + t[1];
    case Kind::kUnlink: return "unlink " + t[0];
    case Kind::kMkdir: return "mkdir " + t[0];
    case Kind::kRmdir: return "rmdir " + t[0];
    case Kind::kLink: return "link " + t[0] + " -> " + t[1];
    case Kind::kAck: {
      // Line ends are dropped so the description stays on one line.
      std::string text = t[0];
      while (!text.empty() && text.back() == '\n') text.pop_back();
      return "acknowledge \"" + text + "\"";
    }
    case Kind::kForeign: return "name moved in or out: " + t[0];
  }
  return "unknown record";
}

}  // namespace powerloss
