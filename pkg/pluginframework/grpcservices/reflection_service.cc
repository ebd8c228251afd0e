/*
 * Answers gRPC server reflection, under both the v1 and the v1alpha service names, from the
 * descriptors of the generated protobuf code in the program. Each stream takes one request at a
 * time, looks it up in the descriptor pool and writes one response; a failed lookup becomes an
 * error response and the stream stays open. The list of services comes by another path: an option
 * on the server builder installs a plugin, which copies the registered names into the
 * ReflectionService while the server starts. AddTo must therefore be called before the server is
 * built.
 */
#include "pkg/pluginframework/grpcservices/reflection_service.h"

#include <algorithm>
#include <deque>
#include <utility>

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/server_builder_option.h>
#include <grpcpp/impl/server_builder_plugin.h>
#include <grpcpp/impl/server_initializer.h>
#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/descriptor.pb.h"
#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"
#include "pkg/errors/errors.h"

namespace corvane::pluginframework {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// Holds the types whose generated code is linked into the binary; a type built at run time in
// another pool is not found. The pool lives as long as the program, so the descriptor pointers
// taken from it below need no owner.
const DescriptorPool& Pool() { return *DescriptorPool::generated_pool(); }

absl::Status NotFound(absl::string_view what, absl::string_view name) {
  return errors::New(absl::StrCat(what, " ", errors::Quote(name), " not found"),
                     absl::StatusCode::kNotFound);
}

absl::StatusOr<const FileDescriptor*> FileByName(const std::string& name) {
  const FileDescriptor* file = Pool().FindFileByName(name);
  if (file == nullptr) return NotFound("file", name);
  return file;
}

// Takes a fully qualified name of anything the pool indexes, such as a message, an enum, a service
// or a method.
absl::StatusOr<const FileDescriptor*> FileContainingSymbol(const std::string& symbol) {
  const FileDescriptor* file = Pool().FindFileContainingSymbol(symbol);
  if (file == nullptr) return NotFound("symbol", symbol);
  return file;
}

absl::StatusOr<const Descriptor*> MessageType(const std::string& name) {
  const Descriptor* type = Pool().FindMessageTypeByName(name);
  if (type == nullptr) return NotFound("message type", name);
  return type;
}

absl::StatusOr<const FileDescriptor*> FileContainingExtension(const std::string& containing_type,
                                                              int number) {
  // The pool finds extensions by the descriptor of the extended message, so the type comes first.
  // An unknown type is reported as a missing message type, not as a missing extension.
  absl::StatusOr<const Descriptor*> type = MessageType(containing_type);
  if (!type.ok()) return type.status();
  const FieldDescriptor* extension = Pool().FindExtensionByNumber(*type, number);
  if (extension == nullptr) {
    // For type a.B and number 100 the name in the error is a.B(100).
    return NotFound("extension", absl::StrCat(containing_type, "(", number, ")"));
  }
  return extension->file();
}

std::vector<int> ExtensionNumbers(const Descriptor& type) {
  std::vector<const FieldDescriptor*> extensions;
  Pool().FindAllExtensions(&type, &extensions);
  std::vector<int> numbers;
  numbers.reserve(extensions.size());
  for (const FieldDescriptor* extension : extensions) {
    numbers.push_back(extension->number());
  }
  // The pool returns extensions in no defined order; sorting gives the same answer each time.
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

// The serialised `file` followed by those of its transitive dependencies
// that this stream has not sent yet. The requested file itself always goes
// out, so that an answer is never empty.
std::vector<std::string> FileWithDependencies(const FileDescriptor& file,
                                              absl::flat_hash_set<std::string>& sent) {
  // Walks the imports breadth first. If a imports b and c, and both import d, a request for a
  // yields a, b, c, d. A later request for b on the same stream yields b alone, because d is
  // already in the sent set.
  std::vector<std::string> out;
  std::deque<const FileDescriptor*> queue = {&file};
  sent.insert(file.name());
  while (!queue.empty()) {
    const FileDescriptor* current = queue.front();
    queue.pop_front();
    google::protobuf::FileDescriptorProto proto;
    current->CopyTo(&proto);
    out.push_back(proto.SerializeAsString());
    for (int i = 0; i < current->dependency_count(); ++i) {
      const FileDescriptor* dependency = current->dependency(i);
      // Names are marked when queued rather than when serialised, so a file reached by two paths
      // enters the queue once.
      if (sent.insert(dependency->name()).second) queue.push_back(dependency);
    }
  }
  return out;
}

// Answers one request. The two protocol versions have identical messages
// under different names; this is written once for both.
template <class Request, class Response>
void Answer(const Request& request, const ReflectionService& reflection,
            absl::flat_hash_set<std::string>& sent, Response& response) {
  // Host and request are echoed before the lookup, so an error response carries them too.
  response.set_valid_host(request.host());
  *response.mutable_original_request() = request;

  // Passes a lookup error through before touching the response. Files that do go out are recorded
  // in the stream's sent set, which later requests then see.
  auto send_file = [&](const absl::StatusOr<const FileDescriptor*>& file) {
    if (!file.ok()) return file.status();
    for (std::string& bytes : FileWithDependencies(**file, sent)) {
      response.mutable_file_descriptor_response()->add_file_descriptor_proto(std::move(bytes));
    }
    return absl::OkStatus();
  };

  absl::Status status;
  switch (request.message_request_case()) {
    case Request::kFileByFilename:
      status = send_file(FileByName(request.file_by_filename()));
      break;
    case Request::kFileContainingSymbol:
      status = send_file(FileContainingSymbol(request.file_containing_symbol()));
      break;
    case Request::kFileContainingExtension:
      status = send_file(
          FileContainingExtension(request.file_containing_extension().containing_type(),
                                  request.file_containing_extension().extension_number()));
      break;
    case Request::kAllExtensionNumbersOfType: {
      absl::StatusOr<const Descriptor*> type = MessageType(request.all_extension_numbers_of_type());
      if (!type.ok()) {
        status = type.status();
        break;
      }
      // Created only once the type is known. A type without extensions gets its name and an empty
      // list of numbers, not an error.
      auto* numbers = response.mutable_all_extension_numbers_response();
      numbers->set_base_type_name((*type)->full_name());
      for (int number : ExtensionNumbers(**type)) {
        numbers->add_extension_number(number);
      }
      break;
    }
    case Request::kListServices: {
      auto* list = response.mutable_list_services_response();
      // ServiceNames returns a copy, so moving the strings out leaves the stored list intact.
      for (std::string& name : reflection.ServiceNames()) {
        list->add_service()->set_name(std::move(name));
      }
      break;
    }
    // Also reached when the client set none of the request fields.
    default:
      status = errors::New("unknown reflection request", absl::StatusCode::kUnimplemented);
      break;
  }
  if (!status.ok()) {
    auto* error = response.mutable_error_response();
    // absl and gRPC status codes share their numbers, so kNotFound goes out as 5, which is
    // NOT_FOUND to the client.
    error->set_error_code(static_cast<int>(status.code()));
    error->set_error_message(std::string(status.message()));
  }
}

// Handles a stream for either protocol version; the template arguments supply the generated base
// class and its message types. The handler is synchronous, so an open stream occupies a server
// thread until the client stops sending or the call breaks.
template <class Service, class Request, class Response>
class VersionedService final : public Service {
 public:
  explicit VersionedService(const ReflectionService& reflection) : reflection_(reflection) {}

  grpc::Status ServerReflectionInfo(grpc::ServerContext* context,
                                    grpc::ServerReaderWriter<Response, Request>* stream) override {
    // Local to the call: each stream starts with nothing sent, and no lock is needed.
    absl::flat_hash_set<std::string> sent;
    Request request;
    // Read returns false when the client has finished sending and also when the call is broken;
    // both leave the loop and return OK.
    while (stream->Read(&request)) {
      Response response;
      Answer(request, reflection_, sent, response);
      if (!stream->Write(response)) {
        return grpc::Status(grpc::StatusCode::UNAVAILABLE,
                            "reflection stream closed while answering");
      }
    }
    return grpc::Status::OK;
  }

 private:
  // Refers back to the ReflectionService that owns this object, so it stays valid for the object's
  // lifetime.
  const ReflectionService& reflection_;
};

namespace v1 = grpc::reflection::v1;
namespace v1alpha = grpc::reflection::v1alpha;
using V1Service = VersionedService<v1::ServerReflection::Service, v1::ServerReflectionRequest,
                                   v1::ServerReflectionResponse>;
using V1AlphaService =
    VersionedService<v1alpha::ServerReflection::Service, v1alpha::ServerReflectionRequest,
                     v1alpha::ServerReflectionResponse>;

// Hands the built server's service names to the reflection service. gRPC
// calls InitServer after every service is registered and before any call
// can arrive.
class ServiceNamesPlugin final : public grpc::ServerBuilderPlugin {
 public:
  explicit ServiceNamesPlugin(ReflectionService& reflection) : reflection_(reflection) {}
  std::string name() override { return "corvane_reflection_service_names"; }
  void InitServer(grpc::ServerInitializer* initializer) override {
    // Passes a copy of the names, so nothing here depends on how long gRPC keeps its own list.
    reflection_.SetServiceNames(*initializer->GetServiceList());
  }
  void Finish(grpc::ServerInitializer*) override {}
  void ChangeArguments(const std::string&, void*) override {}

 private:
  ReflectionService& reflection_;
};

// The way to get a plugin into a single builder: gRPC calls UpdatePlugins while it builds the
// server, and the plugin added there later receives InitServer.
class ServiceNamesOption final : public grpc::ServerBuilderOption {
 public:
  explicit ServiceNamesOption(ReflectionService& reflection) : reflection_(reflection) {}
  void UpdateArguments(grpc::ChannelArguments*) override {}
  void UpdatePlugins(std::vector<std::unique_ptr<grpc::ServerBuilderPlugin>>* plugins) override {
    plugins->push_back(std::make_unique<ServiceNamesPlugin>(reflection_));
  }

 private:
  ReflectionService& reflection_;
};

}  // namespace

// Both services receive a reference to an object still under construction. They only store it here
// and first use it when a call arrives.
ReflectionService::ReflectionService()
    : v1alpha_(std::make_unique<V1AlphaService>(*this)), v1_(std::make_unique<V1Service>(*this)) {}

ReflectionService::~ReflectionService() = default;

// The builder and the server keep plain pointers to both services, so this object must outlive the
// server. Services registered after this call are listed too, since the names are collected when
// the server is built.
void ReflectionService::AddTo(grpc::ServerBuilder& builder) {
  builder.RegisterService(v1alpha_.get());
  builder.RegisterService(v1_.get());
  builder.SetOption(std::make_unique<ServiceNamesOption>(*this));
}

// Replaces the whole list, so if this object were added to two builders, the names of the server
// started last would remain.
void ReflectionService::SetServiceNames(std::vector<std::string> names) {
  absl::MutexLock lock(&mu_);
  service_names_ = std::move(names);
}

// Returns a copy made under the lock, which callers can use without holding it.
std::vector<std::string> ReflectionService::ServiceNames() const {
  absl::MutexLock lock(&mu_);
  return service_names_;
}

}  // namespace corvane::pluginframework
