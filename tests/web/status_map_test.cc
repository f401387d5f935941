#include "web/status_map.h"

#include <gtest/gtest.h>

namespace web {
namespace {

using common::ErrorKind;

TEST(HttpStatus, OneStatusPerKind) {
  // Every kind, so that a new one is seen here as well as in the switch. Only
  // what the page can mend is 4xx; token, service and agent failures stay 500.
  const std::pair<ErrorKind, int> table[] = {
      {ErrorKind::InvalidArgument, 400},   {ErrorKind::PermissionDenied, 403},
      {ErrorKind::NotFound, 404},          {ErrorKind::Conflict, 409},
      {ErrorKind::Unauthenticated, 500},   {ErrorKind::FailedPrecondition, 500},
      {ErrorKind::Unavailable, 500},       {ErrorKind::DeadlineExceeded, 500},
      {ErrorKind::ResourceExhausted, 500}, {ErrorKind::BadUpstream, 500},
      {ErrorKind::Internal, 500},
  };
  for (const auto& [kind, status] : table) EXPECT_EQ(HttpStatus(kind), status) << common::KindName(kind);
}

TEST(HttpStatus, AnErrorAnswersWithTheKindOfItsChain) {
  const common::Error bad = common::Error::New(ErrorKind::InvalidArgument, "page number 5 not found");
  EXPECT_EQ(HttpStatus(common::Errorf("failed to create visual signature: {}", common::W(bad))), 400);
  EXPECT_EQ(HttpStatus(common::Errorf("quoted: {}", bad)), 500) << "a quoted cause gives no kind";
  EXPECT_EQ(HttpStatus(common::Error::New("no kind")), 500);
}

}  // namespace
}  // namespace web
