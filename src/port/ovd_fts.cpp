#include "port/ovd_fts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "port/ovd_dirent.h"
#include "port/ovd_files.h"

namespace ovd {

struct fts_handle {
  std::unique_ptr<fts_entry> roots;
  fts_entry* current = nullptr;
  int options = 0;
};

namespace {

int kind_for_mode(mode_t mode, bool no_stat) {
  if (S_ISDIR(mode)) return FTS_KIND_DIR;
  if (S_ISREG(mode)) return no_stat ? FTS_KIND_STAT_SKIPPED : FTS_KIND_FILE;
  return FTS_KIND_OTHER;
}

bool is_dot_name(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Roots go through the checked call, links not followed however the root is written. A root
// always gets its identity, also in a walk without status: descending and the same-device
// test compare with it.
void read_root_status(fts_entry* e, bool no_stat) {
  ovd_stat st;
  if (OV_LSTAT(without_trailing_slashes(e->path.c_str()).c_str(), &st) != 0) {
    e->kind = FTS_KIND_NO_STAT;
    e->err = errno;
    return;
  }
  e->dev = st.st_dev;
  e->ino = st.st_ino;
  e->nlink = st.st_nlink;
  e->err = 0;
  e->kind = kind_for_mode(st.st_mode, no_stat);
}

void mark_unreadable(fts_entry* dir, int e) {
  dir->kind = FTS_KIND_DIR_UNREADABLE;
  dir->err = e;
}

// Lists dir into its children, or marks it unreadable. Never follows a link: the directory is
// opened without following its last component, and the directory opened must be the one that
// was listed (a component replaced by a link since would lead somewhere else).
void build_children(fts_entry* dir, int options) {
  const bool no_stat = (options & FTS_OPT_NO_STAT) != 0;
  int fd = open_dir_nofollow(dir->path.c_str());
  if (fd < 0) {
    mark_unreadable(dir, errno);
    return;
  }
  if (dir->ino != 0) {
    struct ::stat st;
    if (::fstat(fd, &st) != 0) {
      int e = errno;
      ::close(fd);
      mark_unreadable(dir, e);
      return;
    }
    if (static_cast<uint32_t>(st.st_dev) != dir->dev || st.st_ino != dir->ino) {
      ::close(fd);
      mark_unreadable(dir, ENOENT);
      return;
    }
  }
  ovd_dir* d = fdopendir(fd);
  if (d == nullptr) {
    mark_unreadable(dir, errno);
    return;
  }

  std::unique_ptr<fts_entry> head;
  fts_entry* tail = nullptr;
  for (;;) {
    errno = 0;
    ovd_dirent* de = readdir(d);
    if (de == nullptr) {
      int e = errno;
      if (e == 0) break;
      // A listing cut short must not pass for the whole directory.
      closedir(d);
      fts_free_entries(std::move(head));
      mark_unreadable(dir, e);
      return;
    }
    bool dot = is_dot_name(de->d_name);
    if (dot && (options & FTS_OPT_SEE_DOT) == 0) continue;

    auto child = std::make_unique<fts_entry>();
    child->parent = dir;
    child->level = dir->level + 1;
    child->name = de->d_name;
    child->path = dir->path;
    if (child->path.empty() || child->path.back() != '/') child->path += '/';
    child->path += child->name;
    if (dot) {
      child->kind = FTS_KIND_DOT;
    } else if (child->path.size() >= OVD_PATH_MAX) {
      child->kind = FTS_KIND_NO_STAT;
      child->err = ENAMETOOLONG;
    } else if (no_stat && de->d_type != OVD_DT_DIR) {
      child->kind = de->d_type == OVD_DT_REG ? FTS_KIND_STAT_SKIPPED : FTS_KIND_OTHER;
    } else {
      // Directories get their identity even without status: descending checks it.
      struct ::stat st;
      if (::fstatat(dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        child->dev = static_cast<uint32_t>(st.st_dev);
        child->ino = st.st_ino;
        child->nlink = static_cast<uint32_t>(st.st_nlink);
        child->kind = kind_for_mode(st.st_mode, no_stat);
      } else {
        child->kind = FTS_KIND_NO_STAT;
        child->err = errno;
      }
    }
    fts_entry* raw = child.get();
    if (tail == nullptr) {
      head = std::move(child);
    } else {
      tail->next = std::move(child);
    }
    tail = raw;
  }
  closedir(d);
  dir->children = std::move(head);
}

}  // namespace

fts_entry::~fts_entry() {
  // Siblings are freed in a loop, so a wide directory does not recurse once per entry.
  fts_free_entries(std::move(children));
  fts_free_entries(std::move(next));
}

void fts_free_entries(std::unique_ptr<fts_entry> list) {
  while (list != nullptr) {
    std::unique_ptr<fts_entry> rest = std::move(list->next);
    list.reset();
    list = std::move(rest);
  }
}

fts_handle* fts_open(const char* const* roots, int options) {
  if (roots == nullptr || roots[0] == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  auto walk = std::make_unique<fts_handle>();
  walk->options = options;
  fts_entry* tail = nullptr;
  for (const char* const* r = roots; *r != nullptr; ++r) {
    auto e = std::make_unique<fts_entry>();
    e->path = *r;
    const char* base = basename_static(*r);
    if (base != nullptr) e->name = base;
    if (base == nullptr || e->path.size() >= OVD_PATH_MAX) {
      e->kind = FTS_KIND_NO_STAT;
      e->err = ENAMETOOLONG;
    } else {
      read_root_status(e.get(), (options & FTS_OPT_NO_STAT) != 0);
    }
    fts_entry* raw = e.get();
    if (tail == nullptr) {
      walk->roots = std::move(e);
    } else {
      tail->next = std::move(e);
    }
    tail = raw;
  }
  walk->current = walk->roots.get();
  walk->current->instr = FTS_INSTR_FIRST;
  return walk.release();
}

fts_entry* fts_read(fts_handle* walk) {
  if (walk == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  fts_entry* cur = walk->current;
  if (cur == nullptr) {
    errno = 0;
    return nullptr;
  }
  if (cur->instr == FTS_INSTR_FIRST) {
    cur->instr = FTS_INSTR_NONE;
    if ((walk->options & FTS_OPT_NO_STAT) == 0 && cur->err != ENAMETOOLONG) {
      read_root_status(cur, false);
    }
    return cur;
  }

  bool same_dev_ok = (walk->options & FTS_OPT_SAME_DEV) == 0 || cur->parent == nullptr ||
                     cur->dev == cur->parent->dev;
  if (cur->kind == FTS_KIND_DIR && cur->instr != FTS_INSTR_SKIP && same_dev_ok) {
    build_children(cur, walk->options);
    if (cur->kind == FTS_KIND_DIR_UNREADABLE) return cur;
    if (cur->children == nullptr) {
      cur->kind = FTS_KIND_DIR_POST;
      return cur;
    }
    walk->current = cur->children.get();
    return walk->current;
  }

  if (cur->kind == FTS_KIND_DIR_POST) fts_free_entries(std::move(cur->children));
  if (cur->next != nullptr) {
    walk->current = cur->next.get();
    return walk->current;
  }
  if (cur->parent != nullptr) {
    walk->current = cur->parent;
    walk->current->kind = FTS_KIND_DIR_POST;
    return walk->current;
  }
  walk->current = nullptr;
  errno = 0;
  return nullptr;
}

void fts_close(fts_handle* walk) {
  std::unique_ptr<fts_handle> owned(walk);
}

}  // namespace ovd
