// The CGI scripts that play the service and its gateway in the tests.
#pragma once

namespace anaftest {

// /SPVWS2/rest/<PATH_INFO>: the two calls, redirect chains that set
// cookies, a redirect without Location, login pages, and an echo of what
// the request carried.
inline constexpr const char* kServiceScript = R"SH(#!/bin/sh
q="$QUERY_STRING"
json() { printf 'Content-Type: application/json\r\n\r\n%s' "$1"; }
echo_request() { json "{\"uri\":\"$REQUEST_URI\",\"host\":\"$HTTP_HOST\",\"cookie\":\"$HTTP_COOKIE\"}"; }
case "$PATH_INFO" in
  /listaMesaje)
    case "$q" in
      zile=2) printf 'Content-Type: text/html\r\n\r\n<html><head><title>F5 login</title></head><body>Autentificare necesara: prezentati certificatul digital pentru a continua in Spatiul Privat Virtual al ANAF</body></html>' ;;
      zile=3) printf 'Content-Type: application/json\r\n\r\n' ;;
      *) printf 'Content-Type: application/json\r\n\r\n \r\n\t\n{"mesaje":[],"cerere":"%s"}' "$q" ;;
    esac ;;
  /descarcare)
    case "$q" in
      id=html) printf 'Content-Type: text/html; charset=utf-8\r\n\r\n<html>Sesiunea a expirat. Autentificați-vă din nou în Spațiul Privat Virtual și reîncercați descărcarea documentului, vă rugăm.</html>' ;;
      *) printf 'Content-Type: application/zip\r\n\r\nPK\003\004 document %s' "$q" ;;
    esac ;;
  /redirect/*)
    n=${PATH_INFO#/redirect/}
    if [ "$n" -gt 0 ]; then
      printf 'Status: 302 Found\r\nLocation: /SPVWS2/rest/redirect/%d\r\nSet-Cookie: hop%d=v%d; Path=/; Secure; HttpOnly\r\n\r\n' $((n-1)) "$n" "$n"
    else
      echo_request
    fi ;;
  /rel/a) printf 'Status: 302 Found\r\nLocation: b?x=1\r\n\r\n' ;;
  /other-host) printf 'Status: 301 Moved Permanently\r\nLocation: https://elsewhere.invalid:8443/SPVWS2/rest/echo?from=other\r\n\r\n' ;;
  /bad-location) printf 'Status: 302 Found\r\nLocation: /SPVWS2/rest/%%zz\r\n\r\n' ;;
  /nolocation) printf 'Status: 302 Found\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nfără Location' ;;
  /cookies/first)
    printf 'Content-Type: application/json\r\nSet-Cookie: b=2; Path=/\r\nSet-Cookie: sess=old\r\n\r\n[]' ;;
  /cookies/second)
    printf 'Content-Type: application/json\r\n'
    printf 'Set-Cookie: b=DeLeTeD; expires=Thu, 01 Jan 1970 00:00:00 GMT; Path=/\r\n'
    printf 'Set-Cookie: sess=new; Path=/; HttpOnly\r\n'
    printf 'Set-Cookie: c=; Path=/\r\n'
    printf 'Set-Cookie: =x\r\n'
    printf 'Set-Cookie: noequals\r\n'
    printf 'Set-Cookie:  d = 4 ; Max-Age=30\r\n'
    printf 'Set-Cookie: e=5=6; Domain=elsewhere.invalid\r\n\r\n[]' ;;
  /rel/b|/echo) echo_request ;;
  /slow) sleep 6; json '[]' ;;
  *) printf 'Status: 404 Not Found\r\nContent-Type: text/plain\r\n\r\nnu exista' ;;
esac
)SH";

// /SPVWS2/rest/raw/<PATH_INFO>: answers written byte for byte (a non-parsed
// header script), for bodies cut short, over the cap, or framed by the end
// of the connection. Paths containing "unclean" end without close_notify.
inline constexpr const char* kRawScript = R"SH(#!/bin/sh
start() {
  printf 'HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n'
  if [ -n "$1" ]; then printf '%s\r\n' "$1"; fi
  printf '\r\n'
}
a() { head -c "$1" /dev/zero | tr '\0' a; }
case "$PATH_INFO" in
  /short-length) start 'Content-Length: 100'; printf '[1,2,3]' ;;
  /cut-chunk) start 'Transfer-Encoding: chunked'; printf '6\r\n[1,2,3\r\n4\r\n]' ;;
  /length|/length-unclean) start 'Content-Length: 7'; printf '[1,2,3]' ;;
  /until-close|/until-close-unclean) start ''; printf '[1,2,3]' ;;
  /big-length) start 'Content-Length: 5000'; a 5000 ;;
  /big-chunked) start 'Transfer-Encoding: chunked'; printf 'bb8\r\n'; a 3000; printf '\r\nbb8\r\n'; a 3000; printf '\r\n0\r\n\r\n' ;;
  /big-until-close) start ''; a 5000 ;;
esac
)SH";

}  // namespace anaftest
