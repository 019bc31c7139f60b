#include "scanner/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "support/container_peers.h"
#include "support/fake_time.h"
#include "support/test_util.h"

namespace norvane::scanner {
namespace {

using namespace std::chrono_literals;
using norvane::testing::ErrorHasSubstr;
using norvane::testing::ErrorIs;
using norvane::testing::FakeRegistry;
using norvane::testing::FakeTime;
using norvane::testing::Fixture;
using norvane::testing::IsOk;
using norvane::testing::ManifestAnswer;
using norvane::testing::RawServer;

constexpr const char* kDigestA = "sha256:6f14a9de49c5d67fbd7568a3eb8525e69725bba0854493fbb935bf35c6ec1026";
constexpr const char* kDigestB = "sha256:4e1f66a067584fd64d5a2e1b8a8abfc5721f367b8a10e83755be96eac6fd124a";

const common::Time kStart{std::chrono::nanoseconds(1'700'000'000'000'000'000)};

// Docker Hub names pointed at the fake, which then plays registry and token service at once.
// With hub unset the fake is just some registry and Docker Hub is nowhere.
RegistryOptions OptionsFor(const FakeRegistry& fake,
                           const std::shared_ptr<FakeTime>& clock = std::make_shared<FakeTime>(kStart),
                           bool hub = true) {
  RegistryOptions o;
  o.hub_registry = hub ? fake.Address() : "hub.invalid";
  o.hub_token_url = fake.TokenURL();
  o.hub_service = "registry.test";
  o.scheme = "http";
  o.clock = common::WallClock(clock);
  return o;
}

MATCHER_P(HoldsDigest, digest, "") {
  if (!arg) {
    *result_listener << "error: " << arg.error().message();
    return false;
  }
  *result_listener << "digest " << arg->Digest;
  return arg->Digest == std::string(digest);
}

TEST(RegistryParseImageName, SplitsRegistryAndRepository) {
  RegistryClient client;
  struct Case {
    const char* why;
    const char* name;
    const char* registry;
    const char* repository;
  };
  const Case kCases[] = {
      {"one word is an official Hub image", "nginx", "registry-1.docker.io", "library/nginx"},
      {"user/app stays on Hub unchanged", "someuser/someapp", "registry-1.docker.io", "someuser/someapp"},
      {"host with port", "myregistry:5000/myapp", "myregistry:5000", "myapp"},
      {"one-word host without dot or colon is a Hub namespace", "myhost/myapp", "registry-1.docker.io",
       "myhost/myapp"},
      {"dotted host, two more parts", "registry.example.com/team/app", "registry.example.com", "team/app"},
      {"loopback registry", "127.0.0.1:5000/demo/app", "127.0.0.1:5000", "demo/app"},
      {"docker.io with library", "docker.io/library/nginx", "registry-1.docker.io", "library/nginx"},
      {"docker.io one word", "docker.io/nginx", "registry-1.docker.io", "library/nginx"},
      {"docker.io user repository", "docker.io/someuser/someapp", "registry-1.docker.io", "someuser/someapp"},
      {"index.docker.io as podman records it", "index.docker.io/library/redis", "registry-1.docker.io",
       "library/redis"},
      {"the registry host itself", "registry-1.docker.io/nginx", "registry-1.docker.io", "library/nginx"},
      {"Hub names in capitals", "Docker.IO/nginx", "registry-1.docker.io", "library/nginx"},
      {"look-alike host is not Hub", "docker.io.example/nginx", "docker.io.example", "nginx"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    auto [registry, repository] = client.parseImageName(c.name);
    EXPECT_EQ(registry, c.registry);
    EXPECT_EQ(repository, c.repository);
  }
}

TEST(RegistryDigest, Grammar) {
  struct Case {
    const char* why;
    const char* text;
    bool valid;
  };
  const Case kCases[] = {
      {"sha256", "sha256:6f14a9de49c5d67fbd7568a3eb8525e69725bba0854493fbb935bf35c6ec1026", true},
      {"separated algorithm components, a base64-like part",
       "multihash+base58:QmRZxt2b1FVZPNqd8hsiykDL3TdBDeTSPX9Kv46HmX4Gx8", true},
      {"every allowed character of the encoded part", "a.b_c-d:Az09=_-", true},
      {"no algorithm", ":abc", false},
      {"no encoded part", "sha256:", false},
      {"no colon", "sha256", false},
      {"upper case algorithm", "SHA256:abc", false},
      {"a separator first", "+sha:abc", false},
      {"two separators", "sha++256:abc", false},
      {"a separator last", "sha256+:abc", false},
      {"an escape sequence", "sha256:ab\033[2J", false},
      {"a space", "sha256:ab cd", false},
      {"a second colon", "sha256:ab:cd", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(IsDigest(c.text), c.valid) << c.text;
  }
}

TEST(RegistryClient, HubTokenFlow) {
  struct Case {
    const char* why;
    const char* token_body;
    const char* authorization;  // sent with the manifest requests
  };
  const Case kCases[] = {
      {"token",
       R"({"token":"tok","access_token":"acc","expires_in":300,"issued_at":"2026-12-21T08:00:00.123Z"})",
       "Bearer tok"},
      {"access_token when token is empty", R"({"token":"","access_token":"acc"})", "Bearer acc"},
      {"both empty: anonymous", R"({"expires_in":300})", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    FakeRegistry fake;
    fake.SetToken(200, c.token_body);
    fake.SetManifest("library/nginx", "latest", {.digest = kDigestA});
    RegistryClient client(OptionsFor(fake));
    EXPECT_THAT(client.GetRemoteDigest(Context::Background(), "nginx", "latest"), HoldsDigest(kDigestA));
    auto reqs = fake.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].target, "/token?service=registry.test&scope=repository:library/nginx:pull");
    EXPECT_EQ(reqs[0].authorization, "");
    EXPECT_EQ(reqs[1].method, "HEAD");
    EXPECT_EQ(reqs[1].target, "/v2/library/nginx/manifests/latest");
    EXPECT_EQ(reqs[1].authorization, c.authorization);
    EXPECT_EQ(reqs[1].accept, kManifestAccept);
  }
}

TEST(RegistryClient, TokenFailures) {
  struct Case {
    const char* why;
    int status;
    const char* body;
    const char* error;
  };
  const Case kCases[] = {
      {"service refuses", 503, "try later",
       "failed to get auth token: auth request failed with status 503: try later"},
      {"not JSON", 200, "<html>", "failed to get auth token: failed to decode token response: invalid JSON"},
      {"token of the wrong type", 200, R"({"token":5})",
       "failed to get auth token: failed to decode token response: json: cannot unmarshal number 5 into "
       "field "
       "DockerHubTokenResponse.token of type string"},
      {"issued_at not RFC 3339", 200, R"({"token":"t","issued_at":"yesterday"})",
       "failed to get auth token: failed to decode token response: "},
      {"cut off", 200, R"({"token":"abc)",
       "failed to get auth token: failed to decode token response: invalid JSON"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    FakeRegistry fake;
    fake.SetToken(c.status, c.body);
    fake.SetManifest("library/nginx", "latest", {.digest = kDigestA});
    RegistryClient client(OptionsFor(fake));
    EXPECT_THAT(client.GetRemoteDigest(Context::Background(), "nginx", "latest"), ErrorHasSubstr(c.error));
    EXPECT_EQ(fake.ManifestRequests(), 0u);
  }
}

TEST(RegistryClient, ManifestAnswers) {
  struct Case {
    const char* why;
    ManifestAnswer answer;
    std::string want_digest;  // empty: an error
    DigestKind want_kind;
    std::string error;
    size_t gets;  // GET requests made after the HEAD
  };
  const std::string list = Fixture("registry/v2/demo_multi.get-accept-ii.body");
  const std::string v2 = Fixture("registry/v2/demo_app.get-accept-ii.body");
  const std::string gone = Fixture("registry/v2/demo_gone.get-accept-ii.body");
  const Case kCases[] = {
      {"HEAD with digest: no GET", {.digest = kDigestA, .body = v2}, kDigestA, DigestKind::Manifest, "", 0},
      {"HEAD without header falls back to GET",
       {.digest = kDigestA, .body = v2, .head_digest = false},
       kDigestA,
       DigestKind::Manifest,
       "",
       1},
      {"HEAD refused (405), GET answers",
       {.digest = kDigestB, .head_status = 405},
       kDigestB,
       DigestKind::Manifest,
       "",
       1},
      {"header wins over the body's config digest",
       {.digest = kDigestB, .body = v2, .head_digest = false},
       kDigestB,
       DigestKind::Manifest,
       "",
       1},
      {"no header: the config digest",
       {.body = v2},
       "sha256:763361c68a04b698014a8ac71682dd18b1ad87803b3f5b7e67e2ef81258606c5",
       DigestKind::Config,
       "",
       1},
      {"no header, no config digest (a list)",
       {.body = list},
       "",
       DigestKind::Manifest,
       "failed to fetch manifest: manifest does not contain a config digest",
       1},
      {"401",
       {.status = 401, .body = "{}"},
       "",
       DigestKind::Manifest,
       "failed to fetch manifest: unauthorized: authentication failed for REG/demo/app:1.0",
       1},
      {"429",
       {.status = 429, .body = "slow down"},
       "",
       DigestKind::Manifest,
       "failed to fetch manifest: rate limited by registry (429 Too Many Requests)",
       1},
      {"404 with the registry's body",
       {.status = 404, .body = gone},
       "",
       DigestKind::Manifest,
       "failed to fetch manifest: manifest request failed with status 404: " + common::EscapeControl(gone),
       1},
      {"a digest header with escape sequences is refused, not stored",
       {.digest = "sha256:ab\033]0;owned\007"},
       "",
       DigestKind::Manifest,
       "failed to fetch manifest: the registry's Docker-Content-Digest \"sha256:ab\\x1b]0;owned\\x07\" is "
       "not a "
       "content digest",
       0},
      {"a config digest outside the grammar is refused",
       {.body = R"({"schemaVersion":2,"config":{"digest":"sha256:\u001b[2J"}})"},
       "",
       DigestKind::Manifest,
       "failed to fetch manifest: the registry's config digest \"sha256:\\x1b[2J\" is not a content digest",
       1},
      {"500",
       {.status = 500, .body = "boom"},
       "",
       DigestKind::Manifest,
       "failed to fetch manifest: manifest request failed with status 500: boom",
       1},
      {"not JSON",
       {.body = "<html></html>"},
       "",
       DigestKind::Manifest,
       "failed to fetch manifest: failed to decode manifest: invalid JSON",
       1},
      {"config of the wrong type",
       {.body = R"({"schemaVersion":2,"config":"sha256:x"})"},
       "",
       DigestKind::Manifest,
       "failed to fetch manifest: failed to decode manifest: json: cannot unmarshal string",
       1},
      {"config digest of the wrong type: the nested record is named",
       {.body = R"({"schemaVersion":2,"config":{"digest":5}})"},
       "",
       DigestKind::Manifest,
       "failed to fetch manifest: failed to decode manifest: json: cannot unmarshal number 5 into field "
       "ManifestResponse.Config.digest of type string",
       1},
      {"schemaVersion as text",
       {.body = R"({"schemaVersion":"2","config":{"digest":"sha256:x"}})"},
       "",
       DigestKind::Manifest,
       "ManifestResponse.schemaVersion of type int",
       1},
      {"cut off",
       {.body = v2.substr(0, 40)},
       "",
       DigestKind::Manifest,
       "failed to fetch manifest: failed to decode manifest: invalid JSON",
       1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    FakeRegistry fake;
    fake.SetManifest("demo/app", "1.0", c.answer);
    RegistryClient client(OptionsFor(fake, {}, false));
    std::string image = fake.Address() + "/demo/app";
    auto got = client.GetRemoteDigest(Context::Background(), image, "1.0");
    if (c.want_digest.empty()) {
      std::string error = c.error;
      if (auto p = error.find("REG"); p != std::string::npos) error.replace(p, 3, fake.Address());
      EXPECT_THAT(got, ErrorHasSubstr(error));
    } else {
      ASSERT_THAT(got, HoldsDigest(c.want_digest));
      EXPECT_EQ(got->Kind, c.want_kind);
    }
    EXPECT_EQ(fake.Count("HEAD", "/v2/"), 1u);
    EXPECT_EQ(fake.Count("GET", "/v2/"), c.gets);
    EXPECT_EQ(fake.TokenRequests(), 0u) << "no token for a registry other than Docker Hub";
  }
}

TEST(RegistryClient, CapturedAnswersOfTheDistributionRegistry) {
  // The registry's own answers after the tags moved: every digest is the one an engine pulling
  // with the same Accept list records.
  struct Case {
    const char* repo;
    const char* digest;
  };
  const Case kCases[] = {
      {"demo/app", kDigestB},
      {"demo/app-oci", "sha256:71e72c9776491d7d29f08475ef7ca740fd00d0bd54cfd53c3ac90355bf79ad74"},
      {"demo/multi", "sha256:dd8e47388bd337197ee407fcb58fc9cf0b0de950bbd8a307653926e2f3e39715"},
      {"demo/multi-oci", "sha256:b7251a86549935610c5295a37de95896f28140273a397b009ddad3f69cf142d1"},
      {"demo/static", "sha256:ee92dabac9e02a7832f59318b0e965eebfce9253751a0c3d708bfefc78983967"},
  };
  FakeRegistry fake;
  for (const Case& c : kCases) {
    std::string slug = std::string(c.repo).replace(4, 1, "_");
    fake.SetManifestFromCapture(c.repo, "1.0", Fixture("registry/v2/" + slug + ".get-accept-ii.headers"),
                                Fixture("registry/v2/" + slug + ".get-accept-ii.body"));
  }
  fake.SetManifestFromCapture("demo/gone", "1.0", Fixture("registry/v2/demo_gone.get-accept-ii.headers"),
                              Fixture("registry/v2/demo_gone.get-accept-ii.body"));
  RegistryClient client(OptionsFor(fake));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.repo);
    EXPECT_THAT(client.GetRemoteDigest(Context::Background(), fake.Address() + "/" + c.repo, "1.0"),
                HoldsDigest(c.digest));
  }
  EXPECT_THAT(
      client.GetRemoteDigest(Context::Background(), fake.Address() + "/demo/gone", "1.0"),
      ErrorHasSubstr("manifest request failed with status 404: {\"errors\":[{\"code\":\"MANIFEST_UNKNOWN\""));
}

TEST(RegistryClient, CacheKeepsAnswersFiveMinutesAndNeverFailures) {
  FakeRegistry fake;
  auto clock = std::make_shared<FakeTime>(kStart);
  fake.SetManifest("library/nginx", "latest", {.digest = kDigestA});
  RegistryClient client(OptionsFor(fake, clock));
  auto ctx = Context::Background();

  EXPECT_THAT(client.GetRemoteDigest(ctx, "nginx", "latest"), HoldsDigest(kDigestA));
  EXPECT_EQ(fake.ManifestRequests(), 1u);
  EXPECT_EQ(fake.TokenRequests(), 1u);
  // The same key under another spelling, within 5 minutes: no request.
  clock->Advance(4min + 59s);
  fake.SetManifest("library/nginx", "latest", {.digest = kDigestB});
  EXPECT_THAT(client.GetRemoteDigest(ctx, "library/nginx", "latest"), HoldsDigest(kDigestA));
  EXPECT_THAT(client.GetRemoteDigest(ctx, "docker.io/library/nginx", "latest"), HoldsDigest(kDigestA));
  EXPECT_EQ(fake.ManifestRequests(), 1u);
  // Stale after 5 minutes: asked again, and the stale entry replaced.
  clock->Advance(2s);
  EXPECT_THAT(client.GetRemoteDigest(ctx, "nginx", "latest"), HoldsDigest(kDigestB));
  EXPECT_EQ(fake.ManifestRequests(), 2u);
  EXPECT_EQ(fake.TokenRequests(), 2u);

  // Failures are not cached: every lookup asks again until one succeeds.
  fake.SetManifest("library/redis", "7", {.status = 429});
  EXPECT_THAT(client.GetRemoteDigest(ctx, "redis", "7"), ErrorHasSubstr("429"));
  EXPECT_THAT(client.GetRemoteDigest(ctx, "redis", "7"), ErrorHasSubstr("429"));
  EXPECT_EQ(fake.Count("GET", "/v2/library/redis/"), 2u);
  fake.SetManifest("library/redis", "7", {.digest = kDigestA});
  EXPECT_THAT(client.GetRemoteDigest(ctx, "redis", "7"), HoldsDigest(kDigestA));
  EXPECT_THAT(client.GetRemoteDigest(ctx, "redis", "7"), HoldsDigest(kDigestA));
  EXPECT_EQ(fake.Count("HEAD", "/v2/library/redis/"), 3u);
}

TEST(ManifestCache, StaleEntriesLeaveOnLookup) {
  auto clock = std::make_shared<FakeTime>(kStart);
  manifestCache cache(common::WallClock(clock));
  EXPECT_EQ(cache.get("r/a:1").Digest, "");
  cache.set("r/a:1", {kDigestA, DigestKind::Manifest}, kManifestCacheTTL);
  cache.set("r/b:1", {kDigestB, DigestKind::Config}, 1s);
  EXPECT_EQ(cache.get("r/b:1").Kind, DigestKind::Config);
  clock->Advance(5min);
  EXPECT_EQ(cache.get("r/a:1").Digest, kDigestA) << "at exactly its expiry an entry is still good";
  EXPECT_EQ(cache.size(), 2u) << "nothing sweeps the cache";
  EXPECT_EQ(cache.get("r/b:1").Digest, "");
  EXPECT_EQ(cache.size(), 1u);
  clock->Advance(1ns);
  EXPECT_EQ(cache.get("r/a:1").Digest, "");
  EXPECT_EQ(cache.size(), 0u);
}

TEST(ManifestCache, ConcurrentLookupsAndStores) {
  // Run under the sanitizer preset: readers, writers and stale removals race on purpose.
  auto clock = std::make_shared<FakeTime>(kStart);
  manifestCache cache(common::WallClock(clock));
  std::vector<std::thread> threads;
  std::atomic<int> hits{0};
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; i++) {
        std::string key = "r/img" + std::to_string(i % 17) + ":1";
        if (i % 5 == t % 5) {
          cache.set(key, {kDigestA, DigestKind::Manifest}, std::chrono::nanoseconds(i % 3));
        } else if (!cache.get(key).Digest.empty()) {
          hits++;
        }
        if (t == 0) clock->Advance(1ns);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(cache.size(), 17u);
}

TEST(RegistryClient, ConcurrentLookupsOfOneClient) {
  FakeRegistry fake;
  for (int i = 0; i < 5; i++) fake.SetManifest("demo/img" + std::to_string(i), "1", {.digest = kDigestA});
  RegistryClient client(OptionsFor(fake));
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 6; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; i++) {
        auto d = client.GetRemoteDigest(Context::Background(),
                                        fake.Address() + "/demo/img" + std::to_string((i + t) % 5), "1");
        if (d && d->Digest == kDigestA) ok++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 60);
  // Concurrent misses of one key may each ask; once stored, nobody does.
  EXPECT_GE(fake.ManifestRequests(), 5u);
  EXPECT_LE(fake.ManifestRequests(), 30u);
}

TEST(RegistryClient, OutsideInputCannotReshapeRequests) {
  FakeRegistry fake;
  RegistryClient client(OptionsFor(fake, {}, false));
  EXPECT_FALSE(
      client.GetRemoteDigest(Context::Background(), fake.Address() + "/demo/a b", "1.0?x=1#y").has_value());
  ASSERT_EQ(fake.Requests().size(), 2u);
  EXPECT_EQ(fake.Requests()[0].target, "/v2/demo/a%20b/manifests/1.0%3Fx%3D1%23y");
  fake.ClearRequests();
  RegistryClient hub(OptionsFor(fake));
  EXPECT_FALSE(hub.GetRemoteDigest(Context::Background(), "ns/app&scope=evil", "1").has_value());
  ASSERT_FALSE(fake.Requests().empty());
  EXPECT_EQ(fake.Requests()[0].target,
            "/token?service=registry.test&scope=repository:ns/app%26scope%3Devil:pull");
  EXPECT_THAT(client.GetRemoteDigest(Context::Background(), "user@evil.example/app", "1"),
              ErrorIs("failed to fetch manifest: invalid registry host \"user@evil.example\""));
}

TEST(RegistryClient, HugeCutOffAndSilentRegistriesAreBounded) {
  {
    FakeRegistry fake;
    fake.SetManifest("demo/app", "1.0", {.body = std::string(17u << 20, ' ')});
    RegistryClient client(OptionsFor(fake));
    EXPECT_THAT(client.GetRemoteDigest(Context::Background(), fake.Address() + "/demo/app", "1.0"),
                ErrorHasSubstr("failed to fetch manifest: "));
  }
  {
    RawServer registry(
        "HTTP/1.1 200 OK\r\nContent-Length: 900\r\nConnection: close\r\n\r\n{\"config\":{\"dig");
    RegistryOptions o;
    o.scheme = "http";
    RegistryClient client(o);
    EXPECT_THAT(client.GetRemoteDigest(Context::Background(), registry.Address() + "/demo/app", "1.0"),
                ErrorHasSubstr("failed to fetch manifest: "));
    EXPECT_EQ(client.cache().size(), 0u);
  }
  {
    RawServer registry("");  // accepts, never answers
    RegistryOptions o;
    o.scheme = "http";
    o.timeout = 300ms;
    RegistryClient client(o);
    auto start = std::chrono::steady_clock::now();
    EXPECT_THAT(client.GetRemoteDigest(Context::Background(), registry.Address() + "/demo/app", "1.0"),
                ErrorHasSubstr("failed to fetch manifest: "));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  }
}

TEST(RegistryBearerChallenge, Parses) {
  struct Case {
    const char* why;
    const char* header;
    std::optional<BearerChallenge> want;
  };
  const Case kCases[] = {
      {"as registries with their own token service send it",
       R"(Bearer realm="https://ghcr.io/token",service="ghcr.io",scope="repository:o/app:pull")",
       BearerChallenge{"https://ghcr.io/token", "ghcr.io", "repository:o/app:pull"}},
      {"scheme and names in any case, blanks around", R"(  bearer Realm = "https://r/auth" , SERVICE=r)",
       BearerChallenge{"https://r/auth", "r", ""}},
      {"escaped quote and a comma inside quotes", R"(Bearer realm="https://r/a\"b,c",scope="x")",
       BearerChallenge{"https://r/a\"b,c", "", "x"}},
      {"unknown parameters ignored", R"(Bearer error="insufficient_scope",realm="https://r/t")",
       BearerChallenge{"https://r/t", "", ""}},
      {"another scheme", R"(Basic realm="https://r/")", std::nullopt},
      {"no realm", R"(Bearer service="r")", std::nullopt},
      {"quote not closed", R"(Bearer realm="https://r/t)", std::nullopt},
      {"a parameter without a value", R"(Bearer realm)", std::nullopt},
      {"junk after a value", R"(Bearer realm="https://r/t" x)", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    auto got = parseBearerChallenge(c.header);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->Realm, c.want->Realm);
    EXPECT_EQ(got->Service, c.want->Service);
    EXPECT_EQ(got->Scope, c.want->Scope);
  }
}

// A loopback registry with a token service of its own (its /token), which wants a token even for
// a public image: the anonymous token is fetched from the challenge's realm with its service and
// scope and no credential, and the lookup tried once more with it.
TEST(RegistryClient, RegistryWithItsOwnTokenService) {
  FakeRegistry fake;
  fake.RequireToken("t0ken", "own.registry");
  fake.SetManifest("demo/app", "1.0", {.digest = kDigestA});
  RegistryClient client(OptionsFor(fake, std::make_shared<FakeTime>(kStart), /*hub=*/false));
  EXPECT_THAT(client.GetRemoteDigest(Context::Background(), fake.Address() + "/demo/app", "1.0"),
              HoldsDigest(kDigestA));
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "HEAD");
  EXPECT_EQ(reqs[0].authorization, "");
  EXPECT_EQ(reqs[1].target, "/token?service=own.registry&scope=repository:demo/app:pull");
  EXPECT_EQ(reqs[1].authorization, "") << "no credential reaches the token service";
  EXPECT_EQ(reqs[1].cookie, "");
  EXPECT_EQ(reqs[2].method, "HEAD");
  EXPECT_EQ(reqs[2].authorization, "Bearer t0ken");

  // Cached like any answer: no token is asked for again within five minutes.
  EXPECT_THAT(client.GetRemoteDigest(Context::Background(), fake.Address() + "/demo/app", "1.0"),
              HoldsDigest(kDigestA));
  EXPECT_EQ(fake.TokenRequests(), 1u);
}

TEST(RegistryClient, OwnTokenServiceFailures) {
  struct Case {
    const char* why;
    bool hub;              // the fake plays Docker Hub
    std::string required;  // the token the manifests want
    int token_status;
    const char* token_body;
    std::string error;
    size_t token_requests;
  };
  const Case kCases[] = {
      {"the token service refuses", false, "t0ken", 503, "no",
       "failed to fetch manifest: failed to get auth "
       "token: token request failed with status 503: no",
       1},
      {"the token service gives no token", false, "t0ken", 200, R"({"expires_in":60})",
       "failed to fetch manifest: failed to get auth token: token service at http://", 1},
      {"a token the registry still refuses: retried once only", false, "another", 200, R"({"token":"t0ken"})",
       "failed to fetch manifest: unauthorized: authentication failed for ", 1},
      {"Docker Hub keeps its own path: no token from a challenge", true, "another", 200,
       R"({"token":"t0ken"})", "failed to fetch manifest: unauthorized: authentication failed for ", 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    FakeRegistry fake;
    fake.RequireToken(c.required, "own.registry");
    fake.SetToken(c.token_status, c.token_body);
    fake.SetManifest("demo/app", "1.0", {.digest = kDigestA});
    RegistryClient client(OptionsFor(fake, std::make_shared<FakeTime>(kStart), c.hub));
    EXPECT_THAT(client.GetRemoteDigest(Context::Background(), fake.Address() + "/demo/app", "1.0"),
                ErrorHasSubstr(c.error));
    EXPECT_EQ(fake.TokenRequests(), c.token_requests);
    EXPECT_EQ(client.cache().size(), 0u);
  }
}

TEST(RegistryClient, ChallengeRealmMustBeHttpsWithoutUserInformation) {
  RegistryClient client;  // speaks https to registries, as the agent does
  struct Case {
    const char* realm;
    const char* error;
  };
  const Case kCases[] = {
      {"http://127.0.0.1:1/token", "token realm http://127.0.0.1:1/token is not an https address"},
      {"file:///etc/passwd", "token realm file:///etc/passwd is not an https address"},
      {"https://user:pass@127.0.0.1:1/token",
       "token realm https://user:xxxxx@127.0.0.1:1/token holds user information"},
      {"https://user@127.0.0.1:1/token",
       "token realm https://xxxxx@127.0.0.1:1/token holds user information"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.realm);
    EXPECT_THAT(
        client.getChallengeToken(Context::Background(), BearerChallenge{c.realm, "s", ""}, "demo/app"),
        ErrorIs(c.error));
  }
}

}  // namespace
}  // namespace norvane::scanner
