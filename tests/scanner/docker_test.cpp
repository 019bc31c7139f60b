/*
 * Runs the Docker scanner end to end against a fake engine and a fake registry, and checks the
 * reported items, the warnings and the requests the fakes received. A test loads containers and
 * image inspections into the engine and manifests into the registry of one Rig, then scans through
 * ScanCapturing, which hands back the items along with the text printed meanwhile. The scanner
 * lists the containers, inspects each distinct image name once and compares what the engine
 * recorded with what the registry answers. Other tests build the scanner from DOCKER_HOST or their
 * own options, to cover availability, timeouts and refused addresses.
 */
#include "scanner/docker.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "support/container_peers.h"
#include "support/test_util.h"

namespace norvane::scanner {
namespace {

using namespace std::chrono_literals;
using norvane::testing::ErrorHasSubstr;
using norvane::testing::FakeEngine;
using norvane::testing::FakeRegistry;
using norvane::testing::Fixture;
using norvane::testing::IsOk;
using norvane::testing::ManifestAnswer;
using norvane::testing::RawServer;
using norvane::testing::ScopedEnv;
using norvane::testing::StandIns;
using ::testing::ElementsAre;

const std::string kOld = "sha256:" + std::string(64, 'a');
// The first twelve digits differ from the rest, so a shortened digest must come out as exactly
// twelve times b. One character too many would show a c.
const std::string kNew = "sha256:" + std::string(12, 'b') + std::string(52, 'c');
// The digits after the prefix are all different at the start, so the expected current version
// "sha256:12345" shows where the cut falls: twelve characters counted with the seven of "sha256:".
const std::string kImageID = "sha256:1234567890abcdef1234567890abcdef1234567890abcdef1234567890abcdef";

// Builds one element of the engine's container list. Names carry the leading slash that the
// engine's own answers have, and the scanner passes them on with it.
std::string Container(const std::string& id, std::vector<std::string> names, const std::string& image,
                      const std::string& state) {
  common::OrderedJson j;
  j["Id"] = id;
  j["Names"] = names;
  j["Image"] = image;
  j["State"] = state;
  j["Status"] = "Up 2 hours";
  return common::DumpJson(j);
}

// Builds an inspection answer. Entries of repoDigests have the form repository@digest, and an
// empty list stands for an image that has no registry digest to compare, such as one built
// locally.
std::string Image(const std::string& id, std::vector<std::string> repoDigests,
                  const std::string& created = "2024-01-01T00:00:00Z") {
  common::OrderedJson j;
  j["Id"] = id;
  j["RepoTags"] = std::vector<std::string>{};
  j["RepoDigests"] = repoDigests;
  j["Created"] = created;
  return common::DumpJson(j);
}

// Joins ready JSON objects into an array. The comma goes before each element but the first, so an
// empty vector gives the valid list "[]".
std::string List(const std::vector<std::string>& containers) {
  std::string out = "[";
  for (size_t i = 0; i < containers.size(); i++) out += (i ? "," : "") + containers[i];
  return out + "]";
}

// A scanner wired to the fake engine and to the fake registry, which also plays Docker Hub.
struct Rig {
  // Members are destroyed in reverse order, so the scanner handle is released before the two fakes
  // it talks to. Keep the scanner declared last.
  FakeEngine engine;
  FakeRegistry registry;
  std::shared_ptr<DockerScanner> scanner;

  // An engine given in the options is kept, while the registry settings are overwritten in any
  // case, so no lookup of a Rig's scanner goes out to the real Docker Hub. The scheme is plain
  // http because the fake is reached without TLS.
  explicit Rig(DockerScannerOptions options = {}) {
    EngineConfig e;
    e.host = engine.Host();
    if (!options.engine) options.engine = e;
    options.registry.hub_registry = registry.Address();
    options.registry.hub_token_url = registry.TokenURL();
    options.registry.scheme = "http";
    auto s = NewDockerScanner(options);
    EXPECT_TRUE(s.has_value()) << s.error().message();
    scanner = *s;
  }
  std::string Reg() const { return registry.Address(); }
};

struct ScanOutput {
  Result<std::vector<model::UpdateReportItem>> items;
  std::string stdout_text;
};

// The capture has to be ended before the next one starts, as googletest allows one at a time for
// standard output. The braces evaluate from left to right, but the scan is already done by then,
// so the text holds all it printed.
ScanOutput ScanCapturing(DockerScanner& s) {
  ::testing::internal::CaptureStdout();
  auto items = s.Scan();
  return {std::move(items), ::testing::internal::GetCapturedStdout()};
}

// Keeps the order and any repeated names, so comparing with a list also checks the order of the
// items and that no image is reported twice.
std::vector<std::string> Names(const std::vector<model::UpdateReportItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.PackageName);
  return out;
}

// A colon starts a tag just when no slash follows it. In "myregistry:5000/myapp" the colon belongs
// to the port, so the tag falls back to latest, while "myregistry:5000/myapp:1.0" splits at its
// second colon.
TEST(DockerImageTag, SplitsAndShortens) {
  struct Case {
    const char* why;
    const char* name;
    const char* base;
    const char* tag;
  };
  const Case kCases[] = {
      {"no tag means latest", "nginx", "nginx", "latest"},
      {"tag", "nginx:1.25", "nginx", "1.25"},
      {"registry port is not a tag", "myregistry:5000/myapp", "myregistry:5000/myapp", "latest"},
      {"registry port and tag", "myregistry:5000/myapp:1.0", "myregistry:5000/myapp", "1.0"},
      {"nested repository", "registry.example.com/team/app:v2", "registry.example.com/team/app", "v2"},
      {"image identifier after a retag", "sha256:4d30e153c12b", "sha256", "4d30e153c12b"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    auto [base, tag] = splitImageTag(c.name);
    EXPECT_EQ(base, c.base);
    EXPECT_EQ(tag, c.tag);
  }
  struct Short {
    std::string digest, want;
  };
  // A short digest is the twelve digits after "sha256:". The second entry has exactly twelve and
  // passes, the third has eleven and gives "unknown", as does a value with no prefix or with
  // another one.
  const Short kShort[] = {
      {"sha256:" + std::string("0123456789abcdef") + std::string(48, '0'), "0123456789ab"},
      {"sha256:0123456789ab", "0123456789ab"},
      {"sha256:0123456789a", "unknown"},
      {"0123456789abcdef0123", "unknown"},
      {"sha:1", "unknown"},
      {"", "unknown"},
  };
  for (const Short& c : kShort) EXPECT_EQ(shortDigest(c.digest), c.want) << c.digest;
}

// Two containers share an image, and the item takes its description, identifier and state from the
// first in list order, although that one has exited and the second is running. A stopped container
// therefore counts like a running one.
TEST(DockerScanner, OneItemPerImageNameWithTheFirstContainer) {
  Rig rig;
  std::string image = rig.Reg() + "/team/web:2.1";
  rig.engine.SetContainers(List({Container("f00dfeed0001aaaa", {"/web-1"}, image, "exited"),
                                 Container("f00dfeed0002bbbb", {"/web-2", "/alias"}, image, "running")}));
  rig.engine.SetImage(image, Image(kImageID, {rig.Reg() + "/team/web@" + kOld}, "2024-05-06T07:08:09.5Z"));
  rig.registry.SetManifest("team/web", "2.1", {.digest = kNew});

  auto out = ScanCapturing(*rig.scanner);
  ASSERT_THAT(out.items, IsOk());
  ASSERT_EQ(out.items->size(), 1u);
  const auto& item = out.items->front();
  EXPECT_EQ(item.PackageType, "docker_image");
  EXPECT_EQ(item.PackageName, image);
  EXPECT_EQ(item.PackageDescription, "Container: /web-1");
  EXPECT_EQ(item.CurrentVersion, "sha256:12345");
  EXPECT_EQ(item.AvailableVersion, "bbbbbbbbbbbb");
  EXPECT_EQ(item.Severity, "moderate");
  EXPECT_FALSE(item.CVEList.has_value());
  EXPECT_EQ(item.KBID, "");
  EXPECT_EQ(item.RepositorySource, rig.Reg() + "/team/web");
  EXPECT_EQ(item.SizeBytes, 0);
  // Comparing the dumps checks the metadata as a whole: an additional key would fail, and so would
  // a name of the second container. The container identifier is cut to twelve characters, from
  // "f00dfeed0001aaaa" to "f00dfeed0001", while both digests stay at full length.
  EXPECT_EQ(common::DumpJson(common::OrderedJson(item.Metadata)),
            common::DumpJson(common::OrderedJson{{"container_id", "f00dfeed0001"},
                                                 {"container_names", {"/web-1"}},
                                                 {"container_state", "exited"},
                                                 {"image_created", "2024-05-06T07:08:09.5Z"},
                                                 {"local_full_digest", kOld},
                                                 {"remote_digest", kNew}}));
  EXPECT_EQ(out.stdout_text, "");
  // One inspection serves both containers, since they use the same image name.
  EXPECT_EQ(rig.engine.Count("GET", "/v1.41/images/"), 1u);
}

// Items are kept apart by the image name as the container spells it, but the registry lookup is
// shared by what the name resolves to. All three spellings lead to library/nginx with the tag
// latest, so three items come from one manifest request.
TEST(DockerScanner, TaggedAndUntaggedNamesApartButOneLookup) {
  Rig rig;
  rig.engine.SetContainers(
      List({Container("c1", {"/a"}, "nginx", "running"), Container("c2", {"/b"}, "nginx:latest", "running"),
            Container("c3", {"/c"}, "docker.io/library/nginx:latest", "running")}));
  // Docker records Hub images by their short name, podman by the full one.
  rig.engine.SetImage("nginx", Image(kImageID, {"nginx@" + kOld}));
  rig.engine.SetImage("nginx:latest", Image(kImageID, {"nginx@" + kOld}));
  rig.engine.SetImage("docker.io/library/nginx:latest", Image(kImageID, {"docker.io/library/nginx@" + kOld}));
  // A Hub name without a namespace is looked up below library/, so this is the repository the
  // registry has to know.
  rig.registry.SetManifest("library/nginx", "latest", {.digest = kNew});

  auto out = ScanCapturing(*rig.scanner);
  ASSERT_THAT(out.items, IsOk());
  EXPECT_THAT(Names(*out.items), ElementsAre("nginx", "nginx:latest", "docker.io/library/nginx:latest"));
  EXPECT_EQ((*out.items)[0].RepositorySource, "nginx");
  EXPECT_EQ((*out.items)[1].RepositorySource, "nginx");
  EXPECT_EQ(rig.registry.ManifestRequests(), 1u) << "one cache entry for all three";
  EXPECT_EQ(rig.registry.TokenRequests(), 1u);
  // The token is fetched first, so the request at index 1 is the manifest request, and it must
  // carry that token.
  EXPECT_EQ(rig.registry.Requests()[1].authorization, "Bearer t0ken");
}

// Six containers give no item at all, for different reasons: a failed inspection, a tag the
// registry lacks, no recorded digest, a matching digest and an inspection that can't be decoded.
// Just the registry failure leads to a warning; the others are passed over silently.
TEST(DockerScanner, SkipsWhatCannotBeComparedAndWarnsOnRegistryFailures) {
  Rig rig;
  std::string gone = rig.Reg() + "/demo/gone:1.0", missing = rig.Reg() + "/demo/removed:1.0",
              local = "localhost/built-here:dev", current = rig.Reg() + "/demo/current:1.0",
              broken = rig.Reg() + "/demo/broken:1.0";
  rig.engine.SetContainers(List({
      Container("c1", {"/removed"}, missing, "exited"),
      Container("c2", {"/removed-too"}, missing, "exited"),
      Container("c3", {"/gone"}, gone, "created"),
      Container("c4", {"/local"}, local, "running"),
      Container("c5", {"/current"}, current, "running"),
      Container("c6", {"/broken"}, broken, "running"),
  }));
  // The image is known to the engine, but no manifest is set for it, so the lookup ends in the 404
  // that the expected warning quotes.
  rig.engine.SetImage(gone, Image(kImageID, {rig.Reg() + "/demo/gone@" + kOld}));
  rig.engine.SetImage(local, Image(kImageID, {}));
  // podman keeps the list digest and the platform digest: any of them may match.
  rig.engine.SetImage(
      current, Image(kImageID, {rig.Reg() + "/demo/current@" + kOld, rig.Reg() + "/demo/current@" + kNew}));
  // Cut off inside the object, so decoding the inspection fails. The scan goes on without this
  // image and doesn't ask the registry about it.
  rig.engine.SetImage(broken, "{\"Id\": 12");
  rig.registry.SetManifest("demo/current", "1.0", {.digest = kNew});

  auto out = ScanCapturing(*rig.scanner);
  ASSERT_THAT(out.items, IsOk());
  EXPECT_TRUE(out.items->empty());
  // The whole output is compared, which also proves that the images that could not be inspected
  // print nothing.
  EXPECT_EQ(out.stdout_text,
            "Warning: Failed to check registry for " + rig.Reg() +
                "/demo/gone:1.0: failed to fetch manifest: manifest request failed with status 404: "
                "{\"errors\":[{\"code\":\"MANIFEST_UNKNOWN\",\"message\":\"manifest unknown\"}]}\n");
  EXPECT_EQ(rig.engine.Count("GET", "/v1.41/images/" + missing), 1u) << "a failed inspection is not retried";
  EXPECT_EQ(rig.registry.Count("", "/v2/library/"), 0u) << "never pulled from a registry: nothing asked";
  EXPECT_EQ(rig.registry.Count("", "/v2/demo/broken/"), 0u);

  // With a sink (the console's exports), the same line goes there and not to standard output.
  std::string sunk;
  // The sink gets the line with its newline, as the comparison with the earlier output shows. It
  // holds a reference to sunk, so no scan may run once that string is gone.
  rig.scanner->SetWarningSink([&](std::string_view line) { sunk.append(line); });
  auto again = ScanCapturing(*rig.scanner);
  ASSERT_THAT(again.items, IsOk());
  EXPECT_EQ(again.stdout_text, "");
  EXPECT_EQ(sunk, out.stdout_text);
}

// These manifest answers set a body but no digest, so the scanner falls back to the config digest
// inside the body and compares it with the image identifier instead of the recorded repository
// digests. Both images record kOld, which matches neither answer. The first is current because its
// config digest equals kImageID; the second has kNew and is reported, with the identifier as its
// local digest.
TEST(DockerScanner, ConfigDigestIsComparedWithTheImageIdentifier) {
  Rig rig;
  std::string same = rig.Reg() + "/demo/same:1", moved = rig.Reg() + "/demo/moved:1";
  rig.engine.SetContainers(
      List({Container("c1", {"/same"}, same, "running"), Container("c2", {"/moved"}, moved, "running")}));
  rig.engine.SetImage(same, Image(kImageID, {rig.Reg() + "/demo/same@" + kOld}));
  rig.engine.SetImage(moved, Image(kImageID, {rig.Reg() + "/demo/moved@" + kOld}));
  auto body = [](const std::string& config) {
    return R"({"schemaVersion":2,"config":{"mediaType":"x","digest":")" + config + R"("},"layers":[]})";
  };
  rig.registry.SetManifest("demo/same", "1", {.body = body(kImageID)});
  rig.registry.SetManifest("demo/moved", "1", {.body = body(kNew)});

  auto out = ScanCapturing(*rig.scanner);
  ASSERT_THAT(out.items, IsOk());
  ASSERT_THAT(Names(*out.items), ElementsAre(moved));
  EXPECT_EQ((*out.items)[0].Metadata["local_full_digest"], kImageID);
  EXPECT_EQ((*out.items)[0].Metadata["remote_digest"], kNew);
}

// The captured answers of dockerd and podman (containers made from version 1, tags moved to
// version 2 afterwards, one tag deleted) against the registry's captured answers.
TEST(DockerScanner, CapturedEnginesAgainstCapturedRegistry) {
  struct Case {
    const char* engine;
    std::vector<std::string> items;  // image names, registry address written as REG
    std::string app_container;       // the first container of demo/app:1.0 in list order
  };
  // The two engines list the same containers in different orders. Items follow the list, so both
  // the expected order and the first container of demo/app:1.0 differ between the cases.
  const Case kCases[] = {
      {"docker",
       {"REG/demo/multi-oci:1.0", "REG/demo/multi:1.0", "REG/demo/app-oci:1.0", "REG/demo/app:1.0"},
       "/demo-app-exited"},
      {"podman",
       {"REG/demo/app:1.0", "REG/demo/app-oci:1.0", "REG/demo/multi-oci:1.0", "REG/demo/multi:1.0"},
       "/demo-app-running"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.engine);
    Rig rig;
    // Puts this rig's registry address in place of the recorded one, whose length is the 14 given
    // to replace. The text is taken by value, so the fixture itself stays as it was.
    auto local = [&](std::string text) {
      for (size_t p; (p = text.find("127.0.0.1:5000")) != std::string::npos;) text.replace(p, 14, rig.Reg());
      return text;
    };
    std::string dir = std::string("engine/") + c.engine + "/";
    std::string containers = Fixture(dir + "containers-all.json");
    rig.engine.SetContainers(local(containers));
    auto list = decodeContainerList(containers);
    ASSERT_THAT(list, IsOk());
    for (const auto& ct : *list) {
      std::string file = ct.Image;  // as the capture script named the files
      for (char& ch : file) {
        if (ch == '/' || ch == ':') ch = '_';
        if (ch == '@') ch = '+';
      }
      // Both the name and the answer are rewritten. The scanner asks for the name in the rewritten
      // list, and the repository digests in the answer have to point to the same registry.
      rig.engine.SetImageFromCapture(local(ct.Image), local(Fixture(dir + "image-" + file + ".txt")));
    }
    for (const char* repo : {"app", "app-oci", "multi", "multi-oci", "static", "moved", "gone"}) {
      std::string name = std::string("registry/v2/demo_") + repo;
      rig.registry.SetManifestFromCapture(std::string("demo/") + repo, "1.0",
                                          Fixture(name + ".get-accept-ii.headers"),
                                          Fixture(name + ".get-accept-ii.body"));
    }

    auto out = ScanCapturing(*rig.scanner);
    ASSERT_THAT(out.items, IsOk());
    std::vector<std::string> want;
    // Goes in two steps: REG becomes the recorded address, and local() then turns that into the
    // address of this rig.
    for (const auto& i : c.items) want.push_back(local(std::string(i).replace(0, 3, "127.0.0.1:5000")));
    EXPECT_EQ(Names(*out.items), want);
    // Searching backwards from position 0 can match just at the start, so a result of 0 means the
    // output begins with this text. The search from position 1 further down would find a second
    // warning.
    EXPECT_EQ(
        out.stdout_text.rfind("Warning: Failed to check registry for " + rig.Reg() + "/demo/gone:1.0: ", 0),
        0u)
        << out.stdout_text;
    EXPECT_EQ(out.stdout_text.find("Warning:", 1), std::string::npos) << "one warning only";
    for (const auto& item : *out.items) {
      if (item.PackageName != rig.Reg() + "/demo/app:1.0") continue;
      EXPECT_EQ(item.PackageDescription, "Container: " + c.app_container);
      EXPECT_EQ(item.CurrentVersion, "sha256:12e39");
      EXPECT_EQ(item.AvailableVersion, "4e1f66a06758");
      EXPECT_EQ(item.Metadata.at("local_full_digest"),
                "sha256:6f14a9de49c5d67fbd7568a3eb8525e69725bba0854493fbb935bf35c6ec1026");
    }
  }
}

// A failure to list the containers fails the whole scan with an error, unlike a failed lookup of
// one image, which is a warning at most. A list without containers is a success with no items.
TEST(DockerScanner, NoContainersAndEngineFailures) {
  {
    Rig rig;
    auto out = ScanCapturing(*rig.scanner);
    ASSERT_THAT(out.items, IsOk());
    EXPECT_TRUE(out.items->empty());
  }
  {
    Rig rig;
    rig.engine.SetContainers("[{\"Id\":\"x\",\"Names\":[\"/a\"],\"Image\":");
    EXPECT_THAT(rig.scanner->Scan(),
                ErrorHasSubstr("failed to list containers: failed to decode container list: "));
    // This is valid JSON with a wrong type, text where a list of names belongs. It must fail under
    // the same prefix as the list that was cut off above.
    rig.engine.SetContainers(R"([{"Id":"x","Names":"/a"}])");
    EXPECT_THAT(rig.scanner->Scan(),
                ErrorHasSubstr("failed to list containers: failed to decode container list: "));
    rig.engine.SetContainers(R"({"message":"page not found"})", 404);
    EXPECT_THAT(rig.scanner->Scan(),
                ErrorHasSubstr("failed to list containers: Error response from daemon: page not found"));
  }
  {
    // Nothing listens there.
    int port;
    {
      // The server is there to obtain a port number. It is destroyed at the end of the inner
      // block, before the scanner tries to connect.
      RawServer closed("x");
      port = closed.port();
    }
    ScopedEnv host("DOCKER_HOST", "tcp://127.0.0.1:" + std::to_string(port));
    ScopedEnv version("DOCKER_API_VERSION", std::nullopt);
    // Creating the scanner succeeds with no engine running, so the failure appears at the scan. An
    // address of an unsupported kind, as in the next block, is refused at creation.
    auto scanner = NewDockerScanner();
    ASSERT_TRUE(scanner.has_value());
    EXPECT_THAT((*scanner)->Scan(), ErrorHasSubstr("failed to list containers: "));
    EXPECT_FALSE((*scanner)->IsAvailable());
  }
  {
    ScopedEnv host("DOCKER_HOST", "ssh://somewhere");
    EXPECT_FALSE(NewDockerScanner().has_value());
  }
}

// The same scanner is asked three times under changed conditions, so the answer can't be
// remembered from creation. Both conditions are broken one at a time.
TEST(DockerScanner, IsAvailableNeedsTheProgramAndAnAnsweringEngine) {
  StandIns tools;
  tools.Add("docker", "");
  FakeEngine engine;
  ScopedEnv host("DOCKER_HOST", engine.Host());
  auto scanner = NewDockerScanner();
  ASSERT_TRUE(scanner.has_value());
  EXPECT_TRUE((*scanner)->IsAvailable());
  EXPECT_TRUE(tools.Calls("docker").empty()) << "the program is never run";
  engine.SetPing(500, "");
  EXPECT_FALSE((*scanner)->IsAvailable());
  // The engine answers again, so the missing program is the one reason left for the last check to
  // fail.
  engine.SetPing(200);
  StandIns empty;
  empty.IsolatePath();
  EXPECT_FALSE((*scanner)->IsAvailable());
}

TEST(DockerScanner, SilentEngineIsBounded) {
  StandIns tools;
  tools.Add("docker", "");
  RawServer engine("");  // accepts, never answers
  DockerScannerOptions options;
  EngineConfig e;
  e.host = "tcp://" + engine.Address();
  options.engine = e;
  options.ping_timeout = 200ms;
  options.call_timeout = 200ms;
  auto scanner = NewDockerScanner(options);
  ASSERT_TRUE(scanner.has_value());
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE((*scanner)->IsAvailable());
  EXPECT_THAT((*scanner)->Scan(), ErrorHasSubstr("failed to list containers: "));
  // The limit is far above the two timeouts of 200 ms. It is meant to catch a hang, not to measure
  // how exact the timeouts are.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

// Most tests never reach the fake registry, and some end before its thread has started serving:
// taking it down right after it came up must not hang the test.
TEST(FakePeers, StopRightAfterStart) {
  // Eight threads each start and stop 60 registries, 480 in all, so that many of them overlap. The
  // object lives for one pass of the inner loop, so its destructor runs straight after its
  // constructor.
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([] {
      for (int i = 0; i < 60; i++) FakeRegistry unused;
    });
  }
  // Each thread must be joined before the vector goes away, since destroying a thread that is
  // still joinable ends the program.
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace norvane::scanner
