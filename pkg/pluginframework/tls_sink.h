// The connection sink that terminates TLS itself (see connection_sink.h for
// what a sink does and how it bounds its connections): one thread per
// connection runs the handshake under its deadline, then pumps the
// plaintext between the peer and gRPC's end of a socket pair.
//
// Thread-safety and lifetimes are those of ConnectionSink.
#ifndef CORVANE_PKG_PLUGINFRAMEWORK_TLS_SINK_H_
#define CORVANE_PKG_PLUGINFRAMEWORK_TLS_SINK_H_

#include <memory>

#include <grpcpp/server.h>

#include "pkg/pluginframework/connection_sink.h"
#include "pkg/pluginframework/tls/openssl_handles.h"

namespace corvane::pluginframework {

// Terminates TLS with `context` and hands the plaintext to `server`.
std::unique_ptr<ConnectionSink> NewTLSSink(grpc::Server& server, SSLContextPtr context,
                                           SinkOptions options);

}  // namespace corvane::pluginframework

#endif  // CORVANE_PKG_PLUGINFRAMEWORK_TLS_SINK_H_
