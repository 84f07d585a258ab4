#include "node/core.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <mutex>

#include "node/node.h"
#include "sys/files.h"
#include "testing/temp_home.h"

namespace velna::node {
namespace {

using ::testing::ElementsAre;

TEST(CoreFor, Table) {
  testing::SavedEnv saved({"VELNA_TC", "VELNA_TC_SESSION", "VELNA_TC_STATE", "XDG_STATE_HOME",
                           "TC_SOCKET", "USER", "USERNAME"});
  unsetenv("TC_SOCKET");
  unsetenv("USERNAME");
  setenv("USER", "u", 1);
  setenv("XDG_STATE_HOME", "/st", 1);

  setenv("VELNA_TC", "off", 1);
  EXPECT_FALSE(CoreFor(""));
  EXPECT_FALSE(CoreFor("/w/a"));

  setenv("VELNA_TC", "/x/core", 1);
  unsetenv("VELNA_TC_SESSION");
  unsetenv("VELNA_TC_STATE");
  // The default session keeps the node's own state folder.
  auto def = CoreFor("");
  ASSERT_TRUE(def);
  EXPECT_EQ(def->Bin, "/x/core");
  EXPECT_EQ(def->Paths.Session, "velna");
  EXPECT_EQ(def->Paths.Socket, "/st/tolmo-core/tolmo-core-u-velna.sock");
  EXPECT_EQ(def->Env.back(), "XDG_STATE_HOME=/st");

  // A workspace's session gets a state folder of its own in the temporary folder.
  auto ws = CoreFor("/w/a");
  ASSERT_TRUE(ws);
  std::string session = tc::SessionFor("/w/a", false);
  EXPECT_EQ(ws->Paths.Session, session);
  std::string state = sys::Join({sys::TempDir(), "velna-tc-" + session.substr(6)});
  EXPECT_EQ(ws->Paths.State, state + "/tolmo-core/" + session);
  EXPECT_THAT(std::vector<std::string>(ws->Env.end() - 2, ws->Env.end()),
              ElementsAre("XDG_STATE_HOME=" + state, "XDG_RUNTIME_DIR="));

  setenv("VELNA_TC_SESSION", "velna-0a1b2c3d", 1);
  setenv("VELNA_TC_STATE", "/given", 1);
  auto given = CoreFor("/w/a");
  ASSERT_TRUE(given);
  EXPECT_EQ(given->Paths.Session, "velna-0a1b2c3d");
  EXPECT_EQ(given->Paths.State, "/given/tolmo-core/velna-0a1b2c3d");

  unsetenv("VELNA_TC_STATE");
  auto tmp = CoreFor("/w/a");
  ASSERT_TRUE(tmp);
  EXPECT_EQ(tmp->Paths.State,
            sys::Join({sys::TempDir(), "velna-tc-0a1b2c3d"}) + "/tolmo-core/velna-0a1b2c3d");

  // A session name the core would refuse: no core.
  setenv("VELNA_TC_SESSION", "Bad Name", 1);
  EXPECT_FALSE(CoreFor("/w/a"));
}

TEST(Core, LookupsDoNotWaitOnADial) {
  auto n = Node::New("n");
  EXPECT_FALSE(n->Core());
  EXPECT_FALSE(n->tcInfo());
  auto err = n->tcClient(base::Context());
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text(), "no tolmo-core");

  auto core = tc::NewCore("/x/core", "velna", {"XDG_STATE_HOME=/st", "USER=u"});
  ASSERT_TRUE(core);
  n->UseCore(*core);
  {
    // A dial holds the core lock for up to 20 s; the core and its description are not held up
    // by it.
    std::lock_guard dialling(n->tcMu);
    ASSERT_TRUE(n->Core());
    ASSERT_TRUE(n->Hosts());
  }
  // The adoption asks the core for its agent hosts; a core that cannot start has none.
  auto t0 = std::chrono::steady_clock::now();
  n->waitAdopted();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  auto info = n->tcInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Session, "velna");
  EXPECT_EQ(info->Socket, "/st/tolmo-core/tolmo-core-u-velna.sock");
  EXPECT_EQ(info->Bin, "/x/core");
}

}  // namespace
}  // namespace velna::node
