// Connection settings of the tracker's database, filled by the provider.
#ifndef CORVANE_INTERNAL_TAVRIN_CONFIG_H_
#define CORVANE_INTERNAL_TAVRIN_CONFIG_H_

#include <cstdint>
#include <string>

namespace corvane::tavrin {

struct Config {
  std::string Host;
  int Port = 0;
  std::string Database;
  std::string User;
  std::string Password;
  std::string SSLMode;
  int64_t UserID = 0;

  // PostgreSQL keyword/value connection string: host, port, dbname, user,
  // password and sslmode, every value single-quoted with backslashes and
  // quotes escaped. Holds the password: give it to libpq and nothing else.
  std::string DSN() const;
};

}  // namespace corvane::tavrin

#endif  // CORVANE_INTERNAL_TAVRIN_CONFIG_H_
