/*
 * Checks the client that speaks to the container engine: how it is configured, which addresses it
 * accepts, how it settles on an API version, and what it makes of good, bad, oversized and missing
 * answers. Most tests start a FakeEngine, build a client for its address and then look at both the
 * result and the requests the engine recorded. Where exact bytes or silence matter, a RawServer
 * takes its place. The decoders for container lists and image inspections are also called
 * directly, with no connection involved.
 */
#include "scanner/engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/container_peers.h"
#include "support/test_util.h"

namespace norvane::scanner {
namespace {

using norvane::testing::ErrorHasSubstr;
using norvane::testing::ErrorIs;
using norvane::testing::FakeEngine;
using norvane::testing::Fixture;
using norvane::testing::IsOk;
using norvane::testing::RawServer;
using norvane::testing::ScopedEnv;
using norvane::testing::TempDir;

// Gives null if the client can't be created, after recording the failure, because EXPECT_TRUE
// doesn't end the test. An empty version leaves the client to negotiate one.
std::unique_ptr<EngineClient> ClientFor(const std::string& host, std::string version = "") {
  EngineConfig c;
  c.host = host;
  c.api_version = std::move(version);
  auto client = EngineClient::New(c);
  EXPECT_TRUE(client.has_value()) << client.error().message();
  return client ? std::move(*client) : nullptr;
}

// With the four variables unset, the host falls back to the local socket and the version stays
// empty, which later means negotiating it by a ping.
TEST(EngineConfig, ReadsTheDockerVariables) {
  {
    ScopedEnv h("DOCKER_HOST", std::nullopt), v("DOCKER_API_VERSION", std::nullopt),
        t("DOCKER_TLS_VERIFY", std::nullopt), p("DOCKER_CERT_PATH", std::nullopt);
    EngineConfig c = EngineConfig::FromEnvironment();
    EXPECT_EQ(c.host, "unix:///var/run/docker.sock");
    EXPECT_EQ(c.api_version, "");
    EXPECT_FALSE(c.tls_verify);
    EXPECT_EQ(c.cert_path, "");
  }
  ScopedEnv h("DOCKER_HOST", "tcp://127.0.0.1:2376"), v("DOCKER_API_VERSION", "1.43"),
      t("DOCKER_TLS_VERIFY", "1"), p("DOCKER_CERT_PATH", "/certs");
  EngineConfig c = EngineConfig::FromEnvironment();
  EXPECT_EQ(c.host, "tcp://127.0.0.1:2376");
  EXPECT_EQ(c.api_version, "1.43");
  EXPECT_TRUE(c.tls_verify);
  EXPECT_EQ(c.cert_path, "/certs");
}

TEST(EngineClient, AcceptsOnlyUsableAddresses) {
  struct Case {
    const char* why;
    const char* host;
    bool ok;
  };
  const Case kCases[] = {
      {"unix socket", "unix:///var/run/docker.sock", true},
      {"tcp with port", "tcp://127.0.0.1:2375", true},
      {"tcp without port takes the default", "tcp://localhost", true},
      {"bracketed IPv6", "tcp://[::1]:2375", true},
      {"explicit https", "https://engine.example:2376", true},
      {"path prefix", "tcp://127.0.0.1:2375/engine", true},
      {"empty", "", false},
      {"bare path", "/var/run/docker.sock", false},
      {"relative socket path", "unix://docker.sock", false},
      {"ssh is not spoken", "ssh://user@host", false},
      {"named pipe", "npipe:////./pipe/docker_engine", false},
      {"no host", "tcp://", false},
      {"port out of range", "tcp://127.0.0.1:99999", false},
      {"user information", "tcp://user@127.0.0.1:2375", false},
      {"space", "tcp://a b:1", false},
      {"query in prefix", "tcp://127.0.0.1:2375/x?y", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    EngineConfig config;
    config.host = c.host;
    auto client = EngineClient::New(config);
    EXPECT_EQ(client.has_value(), c.ok) << (client ? "" : client.error().message());
    if (!c.ok && !client) {
      // The message quotes the host exactly as given, so the empty one shows as a pair of
      // backquotes with nothing between them.
      EXPECT_EQ(client.error().message(), std::string("unable to parse docker host `") + c.host + "`");
    }
  }
  EngineConfig config;
  // The host keeps its default here, so the version is what gets refused.
  config.api_version = "latest";
  EXPECT_THAT(EngineClient::New(config), ErrorIs("invalid API version `latest`"));
}

// The files are read when the client is created, the CA first and then the client's certificate.
// Adding them step by step shows which one is reported. Their content isn't parsed at this point,
// as a single x is enough for creation to succeed.
TEST(EngineClient, CertificateFolderMustHoldItsFiles) {
  TempDir dir;
  EngineConfig config;
  config.host = "tcp://127.0.0.1:2376";
  config.tls_verify = true;
  config.cert_path = dir.path();
  EXPECT_THAT(EngineClient::New(config), ErrorIs("could not read CA certificate \"" + dir.File("ca.pem") +
                                                 "\": No such file or directory"));
  dir.Write("ca.pem", "x");
  EXPECT_THAT(EngineClient::New(config), ErrorHasSubstr("could not read client certificate"));
  dir.Write("cert.pem", "x");
  dir.Write("key.pem", "x");
  EXPECT_TRUE(EngineClient::New(config).has_value());
}

TEST(EngineClient, NegotiatesTheVersionFromPing) {
  struct Case {
    const char* why;
    const char* header;  // engine's Api-Version, "" for none
    const char* fixed;   // DOCKER_API_VERSION
    const char* want;
  };
  const Case kCases[] = {
      {"older engine: its version", "1.41", "", "1.41"},
      {"newer engine: ours", "1.99", "", "1.51"},
      {"recent engine below ours", "1.47", "", "1.47"},
      {"no header: the fallback", "", "", "1.24"},
      {"garbage header: the fallback", "1.41/../x", "", "1.24"},
      {"fixed version wins", "1.41", "1.40", "1.40"},
      {"fixed version with a v", "1.41", "v1.43", "1.43"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    FakeEngine engine;
    engine.SetApiVersion(c.header);
    auto client = ClientFor(engine.Host(), c.fixed);
    ASSERT_NE(client, nullptr);
    auto list = client->ContainerList(Context::Background());
    ASSERT_THAT(list, IsOk());
    EXPECT_EQ(client->APIVersion(), c.want);
    auto reqs = engine.Requests();
    ASSERT_FALSE(reqs.empty());
    // The list request is the last one recorded, since a ping, where needed, has to come before it
    // to supply the version in this path.
    EXPECT_EQ(reqs.back().target, std::string("/v") + c.want + "/containers/json?all=1");
    // A fixed version needs no ping; otherwise the first versioned call pings once.
    EXPECT_EQ(engine.Count("GET", "/_ping"), std::string(c.fixed).empty() ? 1u : 0u);
    // The second call reuses the version found by the first, so the number of pings must not grow.
    ASSERT_THAT(client->ContainerList(Context::Background()), IsOk());
    EXPECT_LE(engine.Count("GET", "/_ping"), 1u);
  }
}

// The raw answer spells the header in lower case. Its 1.40 is neither the fallback 1.24 nor the
// client's own 1.51, so the value can only come from reading that header.
TEST(EngineClient, HeaderNamesCompareWithoutCase) {
  RawServer engine(
      "HTTP/1.1 200 OK\r\napi-version: 1.40\r\nContent-Length: 2\r\nConnection: close\r\n\r\nOK");
  auto client = ClientFor("tcp://" + engine.Address());
  ASSERT_THAT(client->Ping(Context::Background()), IsOk());
  EXPECT_EQ(client->APIVersion(), "1.40");
}

TEST(EngineClient, DecodesCapturedAnswersOfBothEngines) {
  for (const char* e : {"docker", "podman"}) {
    SCOPED_TRACE(e);
    auto list = decodeContainerList(Fixture(std::string("engine/") + e + "/containers-all.json"));
    ASSERT_THAT(list, IsOk());
    ASSERT_EQ(list->size(), 10u);
    int running = 0;
    for (const auto& c : *list) {
      EXPECT_EQ(c.ID.size(), 64u);
      // Must be an ASSERT: the next line reads the first name, which would be out of bounds for an
      // empty list.
      ASSERT_EQ(c.Names.size(), 1u);
      EXPECT_EQ(c.Names[0][0], '/');
      running += c.State == "running";
    }
    EXPECT_EQ(running, 6);

    FakeEngine engine;
    engine.SetImageFromCapture(
        "127.0.0.1:5000/demo/multi:1.0",
        Fixture(std::string("engine/") + e + "/image-127.0.0.1_5000_demo_multi_1.0.txt"));
    auto client = ClientFor(engine.Host());
    auto image = client->ImageInspectWithName(Context::Background(), "127.0.0.1:5000/demo/multi:1.0");
    ASSERT_THAT(image, IsOk());
    EXPECT_EQ(image->ID, "sha256:70ce79348508d61ed7d34219b6469c8162b2506517532325a594d4b44e0b9a89");
    EXPECT_EQ(image->Created, "2024-01-01T00:00:00Z");
    EXPECT_EQ(
        image->RepoDigests.front(),
        "127.0.0.1:5000/demo/multi@sha256:7c87e47f7547884cb07d0d1ffd67aa88c6ea2df5f70553a5b3a1ccf1ee0bc225");
    // The slashes and colons of an image name stay as they are in the path; other characters are
    // escaped, as the next test shows.
    EXPECT_EQ(engine.Requests().back().target, "/v1.41/images/127.0.0.1:5000/demo/multi:1.0/json");
  }
}

// The message is taken from the engine's JSON where there is one. A plain text body is used
// without its trailing newline, and an empty body leaves the status code, as in the 503 below.
TEST(EngineClient, EngineErrorsCarryTheEngineMessage) {
  FakeEngine engine;
  engine.SetImageFromCapture("127.0.0.1:5000/demo/nonexistent:1.0",
                             Fixture("engine/docker/image-nonexistent.txt"));
  engine.SetContainers("internal trouble\n", 500);
  auto client = ClientFor(engine.Host());
  EXPECT_THAT(
      client->ImageInspectWithName(Context::Background(), "127.0.0.1:5000/demo/nonexistent:1.0"),
      ErrorIs("Error response from daemon: no such image: 127.0.0.1:5000/demo/nonexistent:1.0: No such "
              "image: 127.0.0.1:5000/demo/nonexistent:1.0"));
  EXPECT_THAT(client->ContainerList(Context::Background()),
              ErrorIs("Error response from daemon: internal trouble"));
  engine.SetPing(503, "");
  EXPECT_THAT(client->Ping(Context::Background()), ErrorHasSubstr("Error response from daemon: 503"));
  // Characters that would change the request are escaped.
  EXPECT_FALSE(client->ImageInspectWithName(Context::Background(), "a b?all=1#x").has_value());
  // The space, question mark and hash are escaped, while the equals sign stays, having no special
  // meaning within a path. The version is still 1.41: the failed ping before this did not reset
  // what was negotiated.
  EXPECT_EQ(engine.Requests().back().target, "/v1.41/images/a%20b%3Fall=1%23x/json");
}

// Decoding errors name the field and the type it should have had, so the cases look for that text.
// An answer of the wrong type is refused rather than read as an empty value.
TEST(EngineClient, BadAnswersAreDecodingErrors) {
  struct Case {
    const char* why;
    std::string body;
    const char* error;  // substring
  };
  // The last case opens 100000 arrays inside one another. It must come back as an ordinary error
  // instead of using up the stack.
  const Case kCases[] = {
      {"not JSON", "<html>oops</html>", "failed to decode container list: invalid JSON"},
      {"cut off", R"([{"Id":"abc","Names":["/x"],"Ima)", "failed to decode container list: invalid JSON"},
      {"object, not a list", R"({"message":"hi"})", "cannot unmarshal object"},
      {"names as text", R"([{"Id":"abc","Names":"/x"}])", "Container.Names of type []string"},
      {"identifier as number", R"([{"Id":12}])", "Container.Id of type string"},
      {"element not an object", R"([1])", "cannot unmarshal number"},
      {"deep nesting", std::string(100000, '[') + std::string(100000, ']'),
       "failed to decode container list"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_THAT(decodeContainerList(c.body), ErrorHasSubstr(c.error));
  }
  // A bare null is accepted as a container list, although an object or a number in its place is an
  // error.
  EXPECT_THAT(decodeContainerList("null"), IsOk());
  EXPECT_THAT(decodeImageInspect(R"({"Id":"sha256:x","RepoDigests":{"a":1}})"),
              ErrorHasSubstr("failed to decode image inspection: json: cannot unmarshal object"));
  EXPECT_THAT(decodeImageInspect(R"({"Id":"sha256:x","Created":1700000000})"),
              ErrorHasSubstr("ImageInspect.Created of type string"));
}

TEST(EngineClient, HugeCutOffAndSilentEnginesAreBounded) {
  {
    FakeEngine engine;
    // Three MiB of blanks between brackets is still a valid empty list, so the limit of one MiB
    // set below is the one reason for this call to fail.
    engine.SetContainers("[" + std::string(3u << 20, ' ') + "]");
    EngineConfig config;
    config.host = engine.Host();
    config.max_body = 1u << 20;
    auto client = EngineClient::New(config);
    ASSERT_TRUE(client.has_value());
    EXPECT_FALSE((*client)->ContainerList(Context::Background()).has_value());
  }
  {
    // Announces 5000 bytes but sends 10 before closing. The error must name the request, which
    // shows that the short body is caught while reading and not handed to the decoder.
    RawServer engine(
        "HTTP/1.1 200 OK\r\nApi-Version: 1.41\r\nContent-Length: 5000\r\nConnection: "
        "close\r\n\r\n[{\"Id\":\"ab");
    EngineConfig config;
    config.host = "tcp://" + engine.Address();
    // Fixing the version avoids the ping, so the first connection already carries the list
    // request.
    config.api_version = "1.41";
    auto client = EngineClient::New(config);
    ASSERT_TRUE(client.has_value());
    EXPECT_THAT((*client)->ContainerList(Context::Background()), ErrorHasSubstr("containers/json"));
  }
  {
    RawServer engine("");  // accepts, never answers
    auto client = ClientFor("tcp://" + engine.Address());
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client->Ping(Context::WithTimeout(std::chrono::milliseconds(300))).has_value());
    EXPECT_FALSE(client->ContainerList(Context::WithTimeout(std::chrono::milliseconds(300))).has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    // Shows that the failures above came from waiting on a connected engine and not from a
    // connection that was never made.
    EXPECT_GE(engine.connections(), 1);
    // An expired context sends nothing.
    EXPECT_THAT(client->Ping(Context::WithTimeout(std::chrono::milliseconds(-1))),
                ErrorIs("context deadline exceeded"));
  }
}

// The parts are compared as numbers, major before minor. As text, "1.9" would sort after "1.41",
// but 9 is less than 41.
TEST(EngineClient, CompareAPIVersionsByNumber) {
  EXPECT_LT(CompareAPIVersions("1.9", "1.41"), 0);
  EXPECT_GT(CompareAPIVersions("2.0", "1.99"), 0);
  EXPECT_EQ(CompareAPIVersions("1.41", "1.41"), 0);
  // The check wants two groups of digits around one dot. It refuses a leading v, so a configured
  // "v1.43" has to lose its v before it can pass.
  EXPECT_TRUE(IsAPIVersion("1.41"));
  for (const char* bad : {"", "1", "1.", ".1", "v1.41", "1.41.2", "1.4a"})
    EXPECT_FALSE(IsAPIVersion(bad)) << bad;
}

}  // namespace
}  // namespace norvane::scanner
