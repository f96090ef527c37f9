// A registry handle for one call of album management: the phone context's `folders.db` or
// `semantic_folders.db` when it has one, else one opened on the phone's `Albums` folder for
// the call and closed when the handle goes. Owned by the calling thread; the database itself
// may be used from any thread.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "albumsdb/albumsdb.h"
#include "base/files.h"

namespace tolvo::app::albums {

// A registry handle: the phone context's when it has one, else one opened for this call
// on the phone's `Albums` folder and closed when the handle goes.
class CallRegistry {
 public:
  CallRegistry(std::shared_ptr<albumsdb::DB> held, const std::string& albumsDir, bool semantic) : db_(std::move(held)) {
    if (db_) return;
    if (!base::IsDir(albumsDir)) return;  // opening must not make the phone's folders
    auto opened = semantic ? albumsdb::DB::NewSemantic(albumsDir) : albumsdb::DB::New(albumsDir);
    if (opened) {
      db_ = *opened;
      owned_ = true;
    }
  }
  ~CallRegistry() {
    if (owned_) (void)db_->Close();
  }
  CallRegistry(const CallRegistry&) = delete;
  CallRegistry& operator=(const CallRegistry&) = delete;
  albumsdb::DB* get() const { return db_.get(); }

 private:
  std::shared_ptr<albumsdb::DB> db_;
  bool owned_ = false;
};

}  // namespace tolvo::app::albums
