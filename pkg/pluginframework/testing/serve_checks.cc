// The launch checks of serve_checks.h.
#include "pkg/pluginframework/testing/serve_checks.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/create_channel.h>
#include <nlohmann/json.hpp>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "corvane/plugin/v1/common.grpc.pb.h"
#include "gmock/gmock.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"
#include "gtest/gtest.h"
#include "internal/plugin/grpc_stdio.grpc.pb.h"
#include "pkg/pluginframework/tls/certificate.h"
#include "pkg/pluginframework/tls/tls_config.h"
#include "pkg/pluginhost/host.h"

namespace corvane::pluginframework {

using ::corvane::pluginhost::LaunchOptions;
using ::corvane::pluginhost::PluginHost;
using ::grpc::health::v1::HealthCheckRequest;
using ::grpc::health::v1::HealthCheckResponse;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::SizeIs;
using ::testing::StartsWith;
using Json = nlohmann::json;

std::vector<Json> LogLines(const std::string& stderr_text) {
  std::vector<Json> lines;
  for (absl::string_view line : absl::StrSplit(stderr_text, '\n', absl::SkipEmpty())) {
    // Console text written without a newline can stand before a log line, as in the invalid
    // version case below, so parsing starts at the first brace and not at the start of the line.
    size_t start = line.find('{');
    if (start == absl::string_view::npos) continue;
    // With exceptions off, text that is not valid JSON gives a discarded value, which is kept in
    // the result. Callers can thus notice a malformed log line, because is_object() is false for
    // it.
    lines.push_back(Json::parse(line.substr(start), nullptr, /*allow_exceptions=*/false));
  }
  return lines;
}

// Keeps the order of the log. The is_object() test must come first: value() throws on a discarded
// value or on JSON that is not an object.
std::vector<Json> LogLinesWith(const std::string& stderr_text, absl::string_view message) {
  std::vector<Json> out;
  for (Json& line : LogLines(stderr_text)) {
    if (line.is_object() && line.value("@message", "") == message) out.push_back(line);
  }
  return out;
}

// Makes one health call. A failed call returns UNKNOWN, which a server could also answer itself,
// so a check that expects a failure should pass status_out and look at the status code.
HealthCheckResponse::ServingStatus CheckHealth(const std::shared_ptr<grpc::Channel>& channel,
                                               const std::string& service, grpc::Status* status_out,
                                               absl::Duration deadline) {
  grpc::ClientContext context;
  context.set_deadline(absl::ToChronoTime(absl::Now() + deadline));
  HealthCheckRequest request;
  request.set_service(service);
  HealthCheckResponse response;
  grpc::Status status =
      grpc::health::v1::Health::NewStub(channel)->Check(&context, request, &response);
  if (status_out != nullptr) *status_out = status;
  return status.ok() ? response.status() : HealthCheckResponse::UNKNOWN;
}

namespace {

constexpr absl::Duration kTimeout = kServeTimeout;

// Compared with the whole of standard error, so every newline counts. The test takes data() as a C
// string, which works because the view covers a complete literal with its terminating null.
constexpr absl::string_view kCookieMessage =
    "This binary is a plugin. These are not meant to be executed directly.\n"
    "Please execute the program that consumes these plugins, which will\n"
    "load any plugins automatically\n";

// What one reflection stream returned. A failed exchange leaves its field empty, and the reason is
// then in status.
struct Reflected {
  std::vector<std::string> services;
  std::string runtime_file;  // the schema file defining the Runtime service
  grpc::Status status;
};

// Asks one reflection protocol version for the service list and for the
// file that defines the Runtime service.
template <typename Reflection, typename Request, typename Response>
Reflected Reflect(const std::shared_ptr<grpc::Channel>& channel) {
  Reflected out;
  grpc::ClientContext context;
  context.set_deadline(absl::ToChronoTime(absl::Now() + absl::Seconds(10)));
  auto stream = Reflection::NewStub(channel)->ServerReflectionInfo(&context);
  // Both questions go over one stream, each answer being read before the next request is written.
  // If a write or read fails, its result is skipped and Finish below gives the cause.
  Request request;
  Response response;
  request.set_list_services("");
  if (stream->Write(request) && stream->Read(&response)) {
    for (const auto& service : response.list_services_response().service()) {
      out.services.push_back(service.name());
    }
  }
  // The kinds of question share a oneof, so setting this one clears list_services and the same
  // request object can be used again.
  request.set_file_containing_symbol("corvane.plugin.v1.Runtime");
  if (stream->Write(request) && stream->Read(&response)) {
    for (const std::string& file : response.file_descriptor_response().file_descriptor_proto()) {
      // Each element is a serialized FileDescriptorProto. Joining them is enough for a substring
      // search, since protobuf stores names as plain bytes, but the result is not meant to be
      // parsed.
      out.runtime_file += file;
    }
  }
  // Tells the server that no more requests follow, so that it can end the stream and Finish can
  // return its status.
  stream->WritesDone();
  out.status = stream->Finish();
  return out;
}

}  // namespace

// Follows a plain launch from handshake to shutdown. The handshake line is kept at the start and
// compared again at the end, and the log is read only after shutdown, when the plug-in has
// finished writing it.
TEST_P(ServeTest, HandshakeLineLogLinesAndSocketWithoutTLS) {
  std::unique_ptr<PluginHost> host = StartConnected(Options());
  ASSERT_NE(host, nullptr);
  const std::string line = host->process().Stdout();
  // MatchesRegex has to match the whole text, so extra output before or after the line fails here.
  // Without TLS nothing stands between the last bar and the newline.
  EXPECT_THAT(line, MatchesRegex(
                        absl::StrCat("1\\|1\\|unix\\|", socket_dir_, "/plugin[0-9]+\\|grpc\\|\n")));
  EXPECT_THAT(SocketDirEntries(), SizeIs(1));
  struct stat info;
  ASSERT_EQ(::stat(host->handshake().address.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));

  EXPECT_EQ(CheckHealth(host->channel(), "plugin"), HealthCheckResponse::SERVING);
  ExpectCleanShutdown(*host);
  // The handshake line is all the plug-in ever writes to standard output.
  EXPECT_EQ(host->process().Stdout(), line);

  const std::string log = host->process().Stderr();
  for (const Json& entry : LogLines(log)) {
    // Fails on any line with a brace that did not parse as an object, so a log line broken up by
    // other output is caught too.
    ASSERT_TRUE(entry.is_object()) << log;
    EXPECT_THAT(entry.value("@timestamp", ""),
                MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"
                             "\\.[0-9]{6}(Z|[+-][0-9]{2}:[0-9]{2})"));
  }
  std::vector<Json> address = LogLinesWith(log, "plugin address");
  ASSERT_THAT(address, SizeIs(1)) << log;
  EXPECT_EQ(address[0]["@level"], "debug");
  EXPECT_EQ(address[0]["network"], "unix");
  EXPECT_EQ(address[0]["address"], host->handshake().address);
  EXPECT_THAT(LogLinesWith(log, "grpc server"), IsEmpty());
}

// Checks what the launch request changes in the handshake line. Asking for version 2 still gets a
// line starting with 1|1, and a multiplex value of "false" gets the same "true" field as "yes":
// the field tells what the plug-in supports, not what was asked.
TEST_P(ServeTest, VersionsAndMultiplexRequestShapeTheLine) {
  struct Case {
    const char* versions;
    const char* multiplex;
    const char* line_tail;  // after the address
    const char* console;    // expected on standard error, or ""
  } cases[] = {
      {"1,x", "", "|grpc|\n", "server sent invalid plugin version \"x\""},
      {"2", "", "|grpc|\n", ""},
      {"", "", "|grpc|\n", ""},
      {"1", "false", "|grpc||true\n", ""},
      {"1", "yes", "|grpc||true\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::StrCat("versions=", c.versions, " multiplex=", c.multiplex));
    LaunchOptions options = Options();
    options.protocol_versions = c.versions;
    options.multiplex = c.multiplex;
    std::unique_ptr<PluginHost> host = StartConnected(options);
    ASSERT_NE(host, nullptr);
    EXPECT_THAT(host->process().Stdout(), StartsWith("1|1|unix|"));
    // The socket's name differs from run to run, so only the part after it is compared. For "yes"
    // the line reads 1|1|unix|, the address, then |grpc||true, with the certificate field empty.
    EXPECT_TRUE(absl::EndsWith(host->process().Stdout(), c.line_tail)) << host->process().Stdout();
    // The request alone leaves multiplexing off: a plain connection works.
    EXPECT_EQ(CheckHealth(host->channel(), ""), HealthCheckResponse::SERVING);
    ExpectCleanShutdown(*host);
    const std::string log = host->process().Stderr();
    if (*c.console != '\0') {
      // Written as is, without a newline: the next log line follows at once.
      EXPECT_THAT(log, HasSubstr(absl::StrCat(c.console, "{"))) << log;
    } else {
      EXPECT_THAT(log, Not(HasSubstr("invalid plugin version")));
    }
  }
}

TEST_P(ServeTest, SocketTakesConfiguredGroupWithMode0660) {
  // Root may hand a file to any group id; others only to their own groups.
  const gid_t group = ::geteuid() == 0 ? 4321 : ::getegid();
  // The group is passed as a decimal number here; the test of refused launches passes a name that
  // does not exist.
  LaunchOptions options = Options();
  options.socket_group = absl::StrCat(group);
  std::unique_ptr<PluginHost> host = StartConnected(options);
  ASSERT_NE(host, nullptr);
  struct stat info;
  ASSERT_EQ(::stat(host->handshake().address.c_str(), &info), 0);
  EXPECT_EQ(info.st_gid, group);
  // The mask removes the file type but keeps the set-id and sticky bits, so these must be clear as
  // well.
  EXPECT_EQ(info.st_mode & 07777, 0660);
  ExpectCleanShutdown(*host);
}

// Covers launches that end before a handshake line, hence Start and not StartConnected. A bad
// cookie ends with status 1 and plain text; a socket failure ends with status 0 and one JSON log
// line, so the status alone does not reveal it.
TEST_P(ServeTest, RefusedLaunchesAndSocketFailures) {
  struct Case {
    const char* name;
    std::function<void(LaunchOptions&)> change;
    int status;
    // Exact standard error, or else the one log line expected.
    const char* console;
    const char* log_message;
    const char* log_error;
  } cases[] = {
      {"no cookie", [](LaunchOptions& o) { o.cookie = std::nullopt; }, 1, kCookieMessage.data(), "",
       ""},
      {"wrong cookie", [](LaunchOptions& o) { o.cookie = "corvane-plugin-7f3a9c2E"; }, 1,
       kCookieMessage.data(), "", ""},
      {"missing socket directory",
       [this](LaunchOptions& o) { o.socket_dir = socket_dir_ + "/missing"; }, 0, "",
       "plugin init error", "/missing/"},
      {"unknown group", [](LaunchOptions& o) { o.socket_group = "corvane-no-such-group"; }, 0, "",
       "plugin init error",
       "failed to find gid from \"corvane-no-such-group\": group: unknown group "
       "corvane-no-such-group"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchOptions options = Options();
    c.change(options);
    std::unique_ptr<PluginHost> host = Start(options);
    ASSERT_NE(host, nullptr);
    // Waiting for the end first makes the output complete: the checks below could otherwise pass
    // or fail on a part of it.
    absl::StatusOr<int> status = host->process().Wait(kTimeout);
    ASSERT_TRUE(status.ok()) << status.status();
    EXPECT_EQ(*status, c.status);
    EXPECT_EQ(host->process().Stdout(), "");
    // This lists the parent even in the missing directory case, where only the subdirectory is
    // absent. It therefore also shows that the plug-in did not create the directory itself.
    EXPECT_THAT(SocketDirEntries(), IsEmpty());
    const std::string log = host->process().Stderr();
    if (*c.console != '\0') {
      EXPECT_EQ(log, c.console);
      continue;
    }
    std::vector<Json> lines = LogLines(log);
    ASSERT_THAT(lines, SizeIs(1)) << log;
    EXPECT_EQ(lines[0]["@level"], "error");
    EXPECT_EQ(lines[0]["@message"], c.log_message);
    // A substring, because the full text can contain a path that changes with each run.
    EXPECT_THAT(lines[0].value("error", ""), HasSubstr(c.log_error));
  }
}

TEST_P(ServeTest, HealthAndBothReflectionVersionsAnswer) {
  std::unique_ptr<PluginHost> host = StartConnected(Options());
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(CheckHealth(host->channel(), ""), HealthCheckResponse::SERVING);
  EXPECT_EQ(CheckHealth(host->channel(), "plugin"), HealthCheckResponse::SERVING);

  // Names that must be listed by both reflection versions. Contains accepts further services, so a
  // plug-in with more of them still passes.
  const std::vector<std::string> want = {"grpc.health.v1.Health",
                                         "grpc.reflection.v1alpha.ServerReflection",
                                         "grpc.reflection.v1.ServerReflection",
                                         "plugin.GRPCBroker",
                                         "plugin.GRPCController",
                                         "plugin.GRPCStdio",
                                         "corvane.plugin.v1.Runtime"};
  // The two protocols have the same shape but unrelated generated types, which is why Reflect is a
  // template and is given the stub, request and response types of each.
  for (const Reflected& reflected :
       {Reflect<grpc::reflection::v1::ServerReflection,
                grpc::reflection::v1::ServerReflectionRequest,
                grpc::reflection::v1::ServerReflectionResponse>(host->channel()),
        Reflect<grpc::reflection::v1alpha::ServerReflection,
                grpc::reflection::v1alpha::ServerReflectionRequest,
                grpc::reflection::v1alpha::ServerReflectionResponse>(host->channel())}) {
    EXPECT_TRUE(reflected.status.ok()) << reflected.status.error_message();
    for (const std::string& name : want) {
      EXPECT_THAT(reflected.services, Contains(name));
    }
    EXPECT_THAT(reflected.runtime_file, HasSubstr("corvane.plugin.v1"));
  }
  ExpectCleanShutdown(*host);
}

TEST_P(ServeTest, InterruptSignalsAreCountedAndIgnored) {
  std::unique_ptr<PluginHost> host = StartConnected(Options());
  ASSERT_NE(host, nullptr);
  for (int n = 1; n <= 3; ++n) {
    host->process().Signal(SIGINT);
    // Waits for each count before sending the next signal. Pending signals of the same kind merge
    // into one, so three sent at once could be counted as fewer.
    ASSERT_TRUE(host->process().WaitForStderr(absl::StrCat("\"count\":", n), kTimeout))
        << host->process().Stderr();
  }
  // Shows that the process not only survived the three signals but still answers calls.
  EXPECT_EQ(CheckHealth(host->channel(), "plugin"), HealthCheckResponse::SERVING);
  ExpectCleanShutdown(*host);
  std::vector<Json> lines =
      LogLinesWith(host->process().Stderr(), "plugin received interrupt signal, ignoring");
  ASSERT_THAT(lines, SizeIs(3));
  for (int n = 1; n <= 3; ++n) {
    EXPECT_EQ(lines[n - 1]["@level"], "trace");
    EXPECT_EQ(lines[n - 1]["count"], n);
  }
}

// The server certificate's DER from the handshake line, parsed.
struct ParsedCertificate {
  // The deleter is a function pointer, so it has to be given here; unique_ptr has no default
  // constructor for such a type.
  std::unique_ptr<X509, decltype(&X509_free)> x509{nullptr, X509_free};
};

ParsedCertificate ParseDer(const std::string& der) {
  // d2i_X509 moves the pointer it is given past the bytes it has read, so it gets a local copy. It
  // returns null for bytes that are not a certificate, which the caller has to check.
  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(der.data());
  return {std::unique_ptr<X509, decltype(&X509_free)>(
      d2i_X509(nullptr, &cursor, static_cast<long>(der.size())), X509_free)};
}

TEST_P(ServeTest, MutualTLSAnnouncesCertificateAndRefusesStrangers) {
  LaunchOptions options = Options();
  options.tls = true;
  // Taken before the launch, as the reference for the check of the certificate's start time below.
  const time_t started = std::time(nullptr);
  std::unique_ptr<PluginHost> host = StartConnected(options);
  ASSERT_NE(host, nullptr);

  const std::string line = host->process().Stdout();
  const std::vector<std::string> fields = absl::StrSplit(line, '|');
  ASSERT_THAT(fields, SizeIs(6));
  EXPECT_EQ(fields[5].back(), '\n');
  // The certificate field has to be base64 without padding.
  EXPECT_THAT(fields[5], Not(HasSubstr("=")));

  ParsedCertificate certificate = ParseDer(host->handshake().server_certificate_der);
  ASSERT_NE(certificate.x509, nullptr);
  // Only 1 means a match: the function returns 0 for another name and a negative number for an
  // error.
  EXPECT_EQ(X509_check_host(certificate.x509.get(), "localhost", 0, 0, nullptr), 1);
  char curve[64] = {};
  ASSERT_EQ(EVP_PKEY_get_group_name(X509_get0_pubkey(certificate.x509.get()), curve, sizeof(curve),
                                    nullptr),
            1);
  EXPECT_STREQ(curve, "secp521r1");
  int days, seconds;
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> start_time(ASN1_TIME_set(nullptr, started),
                                                                   ASN1_TIME_free);
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(certificate.x509.get()),
                           start_time.get()),
            1);
  // The difference runs from notBefore to the launch, so the start must lie about 30 seconds back.
  // A certificate made 2 seconds after the launch gives 28, which passes; the tolerance of 5
  // leaves room for a slow start.
  EXPECT_NEAR(days * 86400 + seconds, 30, 5);

  // The host's own certificate has to work first; otherwise the refusals below could come from a
  // server that answers nobody.
  EXPECT_EQ(CheckHealth(host->channel(), "plugin"), HealthCheckResponse::SERVING);

  // Both TLS strangers trust the real server certificate, so their calls fail because the server
  // turns them away and not because the client rejects the server.
  const std::string server_pem = host->client_tls()->trusted_pem;
  absl::StatusOr<Certificate> stranger = GenerateCertificate();
  ASSERT_TRUE(stranger.ok());
  struct Refused {
    const char* name;
    std::shared_ptr<grpc::ChannelCredentials> credentials;
  } refused[] = {
      {"no client certificate", grpc::SslCredentials({.pem_root_certs = server_pem})},
      {"certificate of another authority", ChannelCredentials(TLSConfig{*stranger, server_pem})},
      {"plain connection", grpc::InsecureChannelCredentials()},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    auto channel = grpc::CreateCustomChannel("unix:" + host->handshake().address, r.credentials,
                                             TLSChannelArguments());
    grpc::Status status;
    CheckHealth(channel, "plugin", &status);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE) << status.error_message();
  }
  ExpectCleanShutdown(*host);
  // Set up once for the process: the refused connections must not add further lines.
  EXPECT_THAT(LogLinesWith(host->process().Stderr(), "configuring server automatic mTLS"),
              SizeIs(1));
}

// Runs with and without TLS, since multiplexing has to work over both. The channels made by the
// host share its one connection, while the direct channel opens a second.
TEST_P(ServeTest, MultiplexedConnectionCarriesEveryChannel) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "with TLS" : "without TLS");
    LaunchOptions options = Options();
    options.multiplex = "True";
    options.tls = tls;
    std::unique_ptr<PluginHost> host = StartConnected(options);
    ASSERT_NE(host, nullptr);
    EXPECT_TRUE(host->handshake().multiplexing_supported);
    EXPECT_EQ(CheckHealth(host->channel(), "plugin"), HealthCheckResponse::SERVING);
    absl::StatusOr<std::shared_ptr<grpc::Channel>> second = host->NewChannel();
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(CheckHealth(*second, ""), HealthCheckResponse::SERVING);
    // The plug-in serves only the first socket connection: a second one is
    // never answered.
    auto direct = grpc::CreateCustomChannel(
        "unix:" + host->handshake().address,
        tls ? ChannelCredentials(*host->client_tls()) : grpc::InsecureChannelCredentials(),
        TLSChannelArguments());
    grpc::Status status;
    // This call is expected to go unanswered, so a short deadline keeps the test from waiting the
    // default 10 seconds. The exact status code is left open.
    CheckHealth(direct, "plugin", &status, absl::Seconds(1));
    EXPECT_FALSE(status.ok());
    ExpectCleanShutdown(*host);
  }
}

TEST_P(ServeTest, UnparsableClientCertificateIsLoggedAndTrustsNoOne) {
  LaunchOptions options = Options();
  options.tls = true;
  options.client_certificate_override = "not a certificate";
  // Connecting must succeed even here, because the handshake line is still written; the refusal
  // shows only in the first call.
  std::unique_ptr<PluginHost> host = StartConnected(options);
  ASSERT_NE(host, nullptr);
  grpc::Status status;
  CheckHealth(host->channel(), "plugin", &status);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);

  // The host's own certificate is refused, so stop the plug-in by signal.
  host->process().Signal(SIGTERM);
  // Only the end of the process matters, so its status is not compared. The log is read after it,
  // when it is complete.
  ASSERT_TRUE(host->process().Wait(kTimeout).ok());
  std::vector<Json> lines =
      LogLinesWith(host->process().Stderr(), "client cert provided but failed to parse");
  ASSERT_THAT(lines, SizeIs(1));
  EXPECT_EQ(lines[0]["@level"], "error");
  // The text that failed to parse is logged unchanged, so the host's mistake can be seen in the
  // log.
  EXPECT_EQ(lines[0]["cert"], "not a certificate");
}

}  // namespace corvane::pluginframework
