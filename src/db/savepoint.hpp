#pragma once
// A unit of work nested in the session's transaction: what is written after it
// starts stays when it is released, and only that is undone when it is rolled
// back — explicitly, or by leaving the scope unreleased (an exception). The
// savepoint statement itself opens the session's transaction when none is open.
//
//   db::Savepoint step(db, "qv_snapshot");
//   snapshot.insert(db);     // may fail on its own
//   step.release();          // or step.roll_back(): the rest of the request goes on
#include <string>

#include "db/session.hpp"

namespace qv::db {

class Savepoint {
public:
    // `name` is a fixed identifier written in the code, never input. A null
    // session makes every call a no-op (work that may run without a database).
    Savepoint(Session* db, const char* name) : db_(db), name_(name) {
        if (db_) db_->exec("SAVEPOINT " + name_);
    }
    Savepoint(Session& db, const char* name) : Savepoint(&db, name) {}
    Savepoint(const Savepoint&) = delete;
    Savepoint& operator=(const Savepoint&) = delete;
    ~Savepoint() {
        try {
            roll_back();
        } catch (...) {}
    }

    void release() {
        if (!db_) return;
        Session* db = db_;
        db_ = nullptr;
        db->exec("RELEASE SAVEPOINT " + name_);
    }
    void roll_back() {
        if (!db_) return;
        Session* db = db_;
        db_ = nullptr;
        db->exec("ROLLBACK TO SAVEPOINT " + name_);
        db->exec("RELEASE SAVEPOINT " + name_);
    }

private:
    Session* db_;
    std::string name_;
};

}  // namespace qv::db
