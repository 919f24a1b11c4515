import { spawnSync } from 'node:child_process';
import { copyFileSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

// Inside the program's own mount namespace, its /etc/hosts and its CA folder are replaced by
// these two: the relay's host name points at loopback and the run's authority is the only one
// trusted. Nothing outside the namespace changes; the program reaches no other https host.
const mountScript = 'mount --bind "$1" /etc/hosts && mount --bind "$2" /etc/ssl/certs && shift 2 && exec "$@"';
const caBundle = '/etc/ssl/certs';

/**
 * Whether a private mount namespace can be made here (root, as in CI). Without one the program
 * cannot be made to trust the fake relay's TLS, and the calls that must go over https to the
 * relay's host (the model gateway) are out of reach.
 */
export function canUsePrivateHosts(): boolean {
  const probe = spawnSync('unshare', ['--mount', '--propagation', 'private', 'sh', '-c', `test -d ${caBundle}`], {
    stdio: 'ignore',
    timeout: 10_000,
  });
  return probe.status === 0;
}

/**
 * The command that runs a program in a mount namespace of its own where `host` resolves to the
 * loopback `address` and the authority in `caFile` is the only trusted one. The program and its
 * arguments are appended to it.
 */
export function privateHostsWrapper(folder: string, host: string, address: string, caFile: string): string[] {
  mkdirSync(folder, { recursive: true });
  const hosts = join(folder, 'hosts');
  writeFileSync(hosts, `127.0.0.1\tlocalhost\n::1\tlocalhost\n${address}\t${host}\n`);
  const certificates = join(folder, 'certs');
  mkdirSync(certificates, { recursive: true });
  // The file name libcurl and OpenSSL read on Debian.
  copyFileSync(caFile, join(certificates, 'ca-certificates.crt'));
  return ['unshare', '--mount', '--propagation', 'private', '--', 'sh', '-c', mountScript, 'sh', hosts, certificates];
}
