#!/bin/sh
# Makes a throw-away certificate authority and server certificates for the OpenAI stand-in.
#   make-test-ca.sh DIR
# DIR/ca.pem            the test CA (point SSL_CERT_FILE at it)
# DIR/server.{pem,key}  for "localhost" and 127.0.0.1, signed by the test CA
# DIR/wrongname.{pem,key}  for "wrong.invalid" only, signed by the test CA
# DIR/rogue-ca.pem, DIR/rogue.{pem,key}  a second CA, not to be trusted, and a "localhost"
#                       certificate signed by it
set -eu
dir=${1:?usage: make-test-ca.sh DIR}
mkdir -p "$dir"
cd "$dir"

newkey() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }

make_ca() { # name subject
  newkey "$1.key"
  openssl req -x509 -new -key "$1.key" -subj "/CN=$2" -days 7 -sha256 \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" -out "$1.pem"
}

make_leaf() { # name ca subject-alt-names
  newkey "$1.key"
  openssl req -new -key "$1.key" -subj "/CN=$1" -out "$1.csr"
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n' \
    "$3" >"$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -set_serial "0x$(openssl rand -hex 8)" \
    -days 7 -sha256 -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}

make_ca ca "Parlavox Test CA"
make_leaf server ca "DNS:localhost,IP:127.0.0.1"
make_leaf wrongname ca "DNS:wrong.invalid"
make_ca rogue-ca "Untrusted Test CA"
make_leaf rogue rogue-ca "DNS:localhost,IP:127.0.0.1"
chmod 600 ./*.key
