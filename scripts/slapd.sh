#!/usr/bin/env bash
# Starts and stops the real directory server (OpenLDAP slapd) that the organisation sync and the
# directory logins are tested against, on loopback, with a throw-away database.
#   scripts/slapd.sh start DIR   a CA and a server certificate made here, slapd listening with
#                                ldap:// (StartTLS) and ldaps://, the base dc=mirelo,dc=test with a
#                                read-only service account; DIR/people.ldif is the test
#                                organisation (nested ou's, twenty people with Chinese names) with
#                                @BASE@ where the test's own ou goes; writes DIR/env, a shell file
#                                of exports
#   scripts/slapd.sh stop DIR    stop it by its process id
# Runs as root without a service manager.
set -uo pipefail

cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }

ldap_port=${MIRELO_TEST_LDAP_PORT:-21389}
ldaps_port=${MIRELO_TEST_LDAPS_PORT:-21636}
base="dc=mirelo,dc=test"

. "$(dirname "$(readlink -f "$0")")/component-lib.sh"

start() {
  if [ "$(id -u)" -ne 0 ]; then echo "slapd.sh: needs root" >&2; return 1; fi
  [ -x /usr/sbin/slapd ] || { echo "slapd.sh: slapd is not installed" >&2; return 1; }
  command -v ldapadd >/dev/null || { echo "slapd.sh: ldap-utils is not installed" >&2; return 1; }
  mkdir -p "$dir/db" "$dir/run"
  dir=$(cd "$dir" && pwd)

  # A CA of its own, so that the tests verify the certificate as a real deployment would.
  {
    openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=Mirelo test directory CA" \
      -keyout "$dir/ca.key" -out "$dir/ca.pem" &&
    openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout "$dir/server.key" -out "$dir/server.csr" &&
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >"$dir/san.ext" &&
    openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
      -days 30 -extfile "$dir/san.ext" -out "$dir/server.pem"
  } >"$dir/openssl.log" 2>&1 || { echo "slapd.sh: openssl failed (see $dir/openssl.log)" >&2; return 1; }
  chmod 600 "$dir/ca.key" "$dir/server.key"

  local admin_pw sync_pw people_pw
  # The people's password fits the 20 bytes a client's login carries.
  admin_pw=$(secret); sync_pw=$(secret); people_pw=$(head -c 8 /dev/urandom | od -An -tx1 | tr -d ' \n')
  printf '%s' "$admin_pw" >"$dir/admin.pw"; chmod 600 "$dir/admin.pw"

  cat >"$dir/slapd.conf" <<CONF
include /etc/ldap/schema/core.schema
include /etc/ldap/schema/cosine.schema
include /etc/ldap/schema/nis.schema
include /etc/ldap/schema/inetorgperson.schema
modulepath /usr/lib/ldap
moduleload back_mdb
pidfile $dir/run/slapd.pid
argsfile $dir/run/slapd.args
TLSCACertificateFile $dir/ca.pem
TLSCertificateFile $dir/server.pem
TLSCertificateKeyFile $dir/server.key
sizelimit unlimited
database mdb
maxsize 1073741824
suffix "$base"
rootdn "cn=admin,$base"
rootpw $(/usr/sbin/slappasswd -s "$admin_pw")
directory $dir/db
access to attrs=userPassword by self write by anonymous auth by * none
access to * by users read by * none
CONF
  /usr/sbin/slapd -f "$dir/slapd.conf" -h "ldap://127.0.0.1:$ldap_port/ ldaps://127.0.0.1:$ldaps_port/" \
    2>>"$dir/slapd.log" || { echo "slapd.sh: slapd did not start (see $dir/slapd.log)" >&2; return 1; }
  wait_port "$ldap_port" || { echo "slapd.sh: no listener on $ldap_port" >&2; return 1; }
  wait_port "$ldaps_port" || { echo "slapd.sh: no listener on $ldaps_port" >&2; return 1; }

  cat >"$dir/base.ldif" <<LDIF
dn: $base
objectClass: dcObject
objectClass: organization
o: Mirelo test
dc: mirelo

dn: cn=mirelo-sync,$base
objectClass: organizationalRole
objectClass: simpleSecurityObject
cn: mirelo-sync
userPassword: $(/usr/sbin/slappasswd -s "$sync_pw")
LDIF
  LDAPTLS_CACERT="$dir/ca.pem" ldapadd -x -H "ldaps://127.0.0.1:$ldaps_port" -D "cn=admin,$base" -y "$dir/admin.pw" \
    -f "$dir/base.ldif" >"$dir/ldapadd.log" 2>&1 || { echo "slapd.sh: ldapadd failed (see $dir/ldapadd.log)" >&2; return 1; }

  # The test organisation; each test adds it below an ou of its own (@BASE@).
  local hash people
  hash=$(/usr/sbin/slappasswd -s "$people_pw")
  {
    printf 'dn: @BASE@\nobjectClass: organizationalUnit\nou: @OU@\n\n'
    for ou in "ou=总部" "ou=研发部,ou=总部" "ou=平台组,ou=研发部,ou=总部" "ou=客户端组,ou=研发部,ou=总部" \
              "ou=市场部,ou=总部" "ou=财务部"; do
      local name=${ou%%,*}; name=${name#ou=}
      printf 'dn: %s,@BASE@\nobjectClass: organizationalUnit\nou: %s\n\n' "$ou" "$name"
    done
    people="zhangwei:张伟:平台组,研发部,总部 wangfang:王芳:平台组,研发部,总部 lina:李娜:平台组,研发部,总部
            liuyang:刘洋:客户端组,研发部,总部 chenjing:陈静:客户端组,研发部,总部 yangli:杨丽:客户端组,研发部,总部
            zhaolei:赵磊:研发部,总部 huangmin:黄敏:研发部,总部 zhoujie:周杰:研发部,总部 wuqiang:吴强:总部
            xuhui:徐慧:总部 sunhao:孙浩:市场部,总部 mayan:马燕:市场部,总部 zhuting:朱婷:市场部,总部
            hujun:胡军:市场部,总部 guoxin:郭欣:财务部 heping:何平:财务部 gaofeng:高峰:财务部
            linxue:林雪:财务部 luobin:罗斌:财务部"
    for p in $people; do
      local uid=${p%%:*} rest=${p#*:}
      local cn=${rest%%:*} ous=${rest#*:}
      local dn="uid=$uid" o
      IFS=, read -ra parts <<<"$ous"
      for o in "${parts[@]}"; do dn="$dn,ou=$o"; done
      printf 'dn: %s,@BASE@\nobjectClass: inetOrgPerson\nuid: %s\ncn: %s\nsn: %s\ndisplayName: %s\nuserPassword: %s\n\n' \
        "$dn" "$uid" "$cn" "${cn:0:1}" "$cn" "$hash"
    done
  } >"$dir/people.ldif"

  cat >"$dir/env" <<ENV
export MIRELO_TEST_LDAP_URL=ldaps://127.0.0.1:$ldaps_port
export MIRELO_TEST_LDAP_STARTTLS_URL=ldap://127.0.0.1:$ldap_port
export MIRELO_TEST_LDAP_CA=$dir/ca.pem
export MIRELO_TEST_LDAP_BASE=$base
export MIRELO_TEST_LDAP_BIND_DN=cn=mirelo-sync,$base
export MIRELO_TEST_LDAP_BIND_PASSWORD=$sync_pw
export MIRELO_TEST_LDAP_ADMIN_DN=cn=admin,$base
export MIRELO_TEST_LDAP_ADMIN_PASSWORD_FILE=$dir/admin.pw
export MIRELO_TEST_LDAP_PEOPLE=$dir/people.ldif
export MIRELO_TEST_LDAP_PEOPLE_PASSWORD=$people_pw
ENV
}

stop() {
  [ -d "$dir" ] || return 0
  stop_pidfile "$dir/run/slapd.pid"
  rm -f "$dir/env"
}

case "$cmd" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop DIR" >&2; exit 2 ;;
esac
