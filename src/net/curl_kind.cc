/*
 * Maps a libcurl result code onto the agent's error kinds, so callers can tell a time-out, an
 * oversized body, an unreachable server, a bad server answer and a malformed address apart without
 * handling libcurl's codes.
 */
#include "net/curl_kind.h"

namespace net {

using common::ErrorKind;

ErrorKind KindOf(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::DeadlineExceeded;
    case CURLE_FILESIZE_EXCEEDED:
      return ErrorKind::ResourceExhausted;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_NO_CONNECTION_AVAILABLE:
    case CURLE_PROXY:
    // CURLE_AGAIN is grouped with the connection failures, so a caller treats it as a server that
    // could not be reached.
    case CURLE_AGAIN:
      return ErrorKind::Unavailable;
    // The address was checked before the transfer began, so these come from
    // what the server sent: its certificate, its redirects, its reply.
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_REMOTE_ACCESS_DENIED:
    case CURLE_LOGIN_DENIED:
    case CURLE_AUTH_ERROR:
    case CURLE_HTTP_RETURNED_ERROR:
    case CURLE_RANGE_ERROR:
      return ErrorKind::BadUpstream;
    case CURLE_URL_MALFORMAT:
      return ErrorKind::InvalidArgument;
    // Every code not listed, CURLE_OK among them, reads as Internal.
    default:
      return ErrorKind::Internal;
  }
}

}  // namespace net
