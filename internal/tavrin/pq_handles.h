// Owners of libpq's C handles: a connection is finished and a result cleared
// when its owner goes away, on every path.
#ifndef CORVANE_INTERNAL_TAVRIN_PQ_HANDLES_H_
#define CORVANE_INTERNAL_TAVRIN_PQ_HANDLES_H_

#include <libpq-fe.h>

#include <memory>

namespace corvane::tavrin {

struct PGconnDeleter {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
struct PGresultDeleter {
  void operator()(PGresult* result) const { PQclear(result); }
};
struct PGcancelDeleter {
  void operator()(PGcancel* cancel) const { PQfreeCancel(cancel); }
};

using PGconnPtr = std::unique_ptr<PGconn, PGconnDeleter>;
using PGresultPtr = std::unique_ptr<PGresult, PGresultDeleter>;
using PGcancelPtr = std::unique_ptr<PGcancel, PGcancelDeleter>;

}  // namespace corvane::tavrin

#endif  // CORVANE_INTERNAL_TAVRIN_PQ_HANDLES_H_
