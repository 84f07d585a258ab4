// The methods of the node's files, its git checkouts and worktrees, and the stored history of
// threads: each reads its params and hands them to the node.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "model/event.h"
#include "node/methods.h"

namespace velna::node {

namespace {

// The answer {"dir": path} of the calls that give back a folder; files.attach puts the stored
// file's own path in it.
struct dirResult {
  std::string Dir;
  static constexpr auto JsonFields() { return json::Fields(json::Field("dir", &dirResult::Dir)); }
};

// An empty Remote is fetched as "origin" by Node::Fetch.
struct fetchParams {
  std::string Dir, Remote;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("dir", &fetchParams::Dir),
                        json::Field("remote", &fetchParams::Remote));
  }
};

// Shared by git.worktree and git.take-branch, which read the same two fields.
struct worktreeParams {
  std::string Dir, Branch;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("dir", &worktreeParams::Dir),
                        json::Field("branch", &worktreeParams::Branch));
  }
};

// An empty Message gives the commit the message "WIP".
struct commitParams {
  std::string Dir, Message;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("dir", &commitParams::Dir),
                        json::Field("message", &commitParams::Message));
  }
};

// An empty Branch asks for the checkout alone, with no worktree made.
struct ensureParams {
  std::string Origin, Branch;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("origin", &ensureParams::Origin),
                        json::Field("branch", &ensureParams::Branch));
  }
};

// The branch is pushed to the remote branch of the same name; an empty Remote means "origin".
struct pushParams {
  std::string Dir, Branch, Remote;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("dir", &pushParams::Dir),
                        json::Field("branch", &pushParams::Branch),
                        json::Field("remote", &pushParams::Remote));
  }
};

struct originParams {
  std::string Origin;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("origin", &originParams::Origin));
  }
};

struct dirParams {
  std::string Dir;
  static constexpr auto JsonFields() { return json::Fields(json::Field("dir", &dirParams::Dir)); }
};

// Fields left out keep their zero defaults: offset 0 reads from the start, and a Max of zero or
// below asks for the whole capped piece of 8 MiB.
struct readParams {
  std::string Path;
  int64_t Offset = 0, Max = 0;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("path", &readParams::Path),
                        json::Field("offset", &readParams::Offset),
                        json::Field("max", &readParams::Max));
  }
};

// Data arrives base64-encoded; Offset 0 replaces the stored file, and a later offset writes into
// it at that position.
struct attachParams {
  std::string ID, Name;
  int64_t Offset = 0;
  json::Bytes Data;
  static constexpr auto JsonFields() {
    return json::Fields(
        json::Field("id", &attachParams::ID), json::Field("name", &attachParams::Name),
        json::Field("offset", &attachParams::Offset), json::Field("data", &attachParams::Data));
  }
};

// Before is optional so that a missing value can be told apart from one given as 0.
struct pageParams {
  std::string Thread, Dir;
  std::optional<int64_t> Before;
  int64_t Turns = 0;
  std::string Agent, Session;
  static constexpr auto JsonFields() {
    using T = pageParams;
    return json::Fields(json::Field("thread", &T::Thread), json::Field("dir", &T::Dir),
                        json::Field("before", &T::Before), json::Field("turns", &T::Turns),
                        json::Field("agent", &T::Agent), json::Field("session", &T::Session));
  }
};

// The page's events with the Before position the node gives for it.
struct pageResult {
  std::vector<model::Event> Events;
  int64_t Before = 0;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("events", &pageResult::Events),
                        json::Field("before", &pageResult::Before));
  }
};

struct dataResult {
  json::Bytes Data;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("data", &dataResult::Data));
  }
};

// Data arrives base64-encoded.
struct putParams {
  std::string ID, Dir;
  json::Bytes Data;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("id", &putParams::ID), json::Field("dir", &putParams::Dir),
                        json::Field("data", &putParams::Data));
  }
};

}  // namespace

// Each method below takes the same three steps: decode the params into its struct, refuse any NUL
// byte in the listed strings that name paths, origins, branches or remotes, then call the node; a
// failure at any step ends the method with that error through TRY. Node::Fetch also refuses a
// remote beginning with "-".
base::Result<jsonrpc::Any> ConnSession::gitFetch(const json::Raw& params) {
  auto p = TRY(decode<fetchParams>(params));
  TRY(noNul({p.Dir, p.Remote}));
  return done(n_->Fetch(p.Dir, p.Remote));
}

// The node expands "~" in Dir and takes the checkout's turn, so two calls for one branch do not
// both try to add its worktree.
base::Result<jsonrpc::Any> ConnSession::gitWorktree(const json::Raw& params) {
  auto p = TRY(decode<worktreeParams>(params));
  TRY(noNul({p.Dir, p.Branch}));
  return dirResult{TRY(n_->Worktree(p.Dir, p.Branch))};
}

// Only Dir is checked for NUL; the message is handed on as it came. The node refuses to commit
// changes on a detached HEAD or on the default branch, and the WIPCommit is returned as the answer
// itself.
base::Result<jsonrpc::Any> ConnSession::gitCommitWIP(const json::Raw& params) {
  auto p = TRY(decode<commitParams>(params));
  TRY(noNul({p.Dir}));
  return TRY(n_->CommitWIP(p.Dir, p.Message));
}

base::Result<jsonrpc::Any> ConnSession::gitPushBranch(const json::Raw& params) {
  auto p = TRY(decode<pushParams>(params));
  TRY(noNul({p.Dir, p.Branch, p.Remote}));
  return done(n_->PushBranch(p.Dir, p.Branch, p.Remote));
}

// Node::TakeBranch does not expand "~" itself, unlike the other git calls, so it is expanded here.
// The branch is moved to refs/velna/in/<branch>: fast-forwarded in its worktree when one has it
// checked out, otherwise set by update-ref, and refused when it holds commits that ref lacks.
base::Result<jsonrpc::Any> ConnSession::gitTakeBranch(const json::Raw& params) {
  auto p = TRY(decode<worktreeParams>(params));
  TRY(noNul({p.Dir, p.Branch}));
  return done(n_->TakeBranch(expandHome(p.Dir), p.Branch, "refs/velna/in/" + p.Branch));
}

// Gives the checkout folder of the origin: one already there, a fresh clone, or, when no URL
// clones, a newly initialised empty repository with origin added.
base::Result<jsonrpc::Any> ConnSession::gitInitCheckout(const json::Raw& params) {
  auto p = TRY(decode<originParams>(params));
  TRY(noNul({p.Origin}));
  return dirResult{TRY(n_->InitCheckout(p.Origin))};
}

// Clones when the checkout is missing, otherwise fetches origin under a time limit whose failure
// is ignored; with a branch, the answer is that branch's worktree rather than the checkout.
base::Result<jsonrpc::Any> ConnSession::gitEnsureCheckout(const json::Raw& params) {
  auto p = TRY(decode<ensureParams>(params));
  TRY(noNul({p.Origin, p.Branch}));
  return dirResult{TRY(n_->EnsureCheckout(p.Origin, p.Branch))};
}

base::Result<jsonrpc::Any> ConnSession::filesList(const json::Raw& params) {
  auto p = TRY(decode<dirParams>(params));
  TRY(noNul({p.Dir}));
  return TRY(n_->ListDir(p.Dir));
}

// ReadFile answers with the piece and the file's whole size, and refuses anything that is not a
// regular file.
base::Result<jsonrpc::Any> ConnSession::filesRead(const json::Raw& params) {
  auto p = TRY(decode<readParams>(params));
  TRY(noNul({p.Path}));
  return TRY(n_->ReadFile(p.Path, p.Offset, p.Max));
}

// Node::Attach reduces id and name to their last path elements and refuses ones that reduce to
// nothing, "." or "..".
base::Result<jsonrpc::Any> ConnSession::filesAttach(const json::Raw& params) {
  auto p = TRY(decode<attachParams>(params));
  TRY(noNul({p.ID, p.Name}));
  return dirResult{TRY(n_->Attach(p.ID, p.Name, p.Offset, p.Data.data))};
}

// Only Dir is checked for NUL here.
base::Result<jsonrpc::Any> ConnSession::threadsRead(const json::Raw& params) {
  auto p = TRY(decode<idParams>(params));
  TRY(noNul({p.Dir}));
  return TRY(n_->ReadThreadOf(p.named(), p.Dir, p.Agent, p.Session));
}

base::Result<jsonrpc::Any> ConnSession::threadsPage(const json::Raw& params) {
  auto p = TRY(decode<pageParams>(params));
  TRY(noNul({p.Dir}));
  // An absent "before" reaches the node as -1.
  auto page =
      TRY(n_->PageThreadOf(p.Thread, p.Dir, p.Agent, p.Session, p.Before.value_or(-1), p.Turns));
  return pageResult{std::move(page.Events), page.Before};
}

base::Result<jsonrpc::Any> ConnSession::threadsGetTranscript(const json::Raw& params) {
  auto p = TRY(decode<idParams>(params));
  TRY(noNul({p.Dir}));
  // The transcript's bytes go back base64-encoded in "data".
  return dataResult{json::Bytes{TRY(n_->GetTranscript(p.named(), p.Dir))}};
}

// ID is handed on without a NUL check; only Dir is refused.
base::Result<jsonrpc::Any> ConnSession::threadsPutTranscript(const json::Raw& params) {
  auto p = TRY(decode<putParams>(params));
  TRY(noNul({p.Dir}));
  return done(n_->PutTranscript(p.ID, p.Dir, p.Data.data));
}

}  // namespace velna::node
