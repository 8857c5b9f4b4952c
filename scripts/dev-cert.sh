#!/usr/bin/env bash
# Makes a development certificate authority and a server certificate it signed for
# 127.0.0.1 and localhost, for the cloud service's HTTPS listener. Devices and tests trust the
# CA through CLOUD_CA_FILE; nothing switches verification off.
# Usage: scripts/dev-cert.sh <folder>   (left alone when the files are already there)
set -euo pipefail
dir=${1:?usage: dev-cert.sh <folder>}
mkdir -p "$dir"
cd "$dir"
if [[ -s ca.pem && -s server.pem && -s server.key ]]; then exit 0; fi
umask 077
openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=Quorvina development CA" \
  -keyout ca.key -out ca.pem -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout server.key -out server.csr 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 825 -extfile server.ext -out server.pem 2>/dev/null
rm -f server.csr server.ext
chmod 644 ca.pem server.pem
