// A FUSE mount that nobody answers, made on a folder under the program's HOME in a mount namespace
// of the program's own: whatever looks at what it holds (a stat of the folder itself) waits until
// the mount goes, and it goes with the namespace when the program ends. The /dev/fuse descriptor is
// handed on to the program open and never read, so the mount's first request is never answered;
// closing it would make the mount fail at once instead of hang.
import { spawnSync } from 'node:child_process';
import { accessSync, constants, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

// argv: the folder under HOME to mount on, then the program and its arguments.
const mountScript = [
  'import ctypes, os, sys',
  "folder = os.path.join(os.environ['HOME'], sys.argv[1])",
  'os.makedirs(folder, exist_ok=True)',
  "fuse = os.open('/dev/fuse', os.O_RDWR)",
  'os.set_inheritable(fuse, True)',
  "options = f'fd={fuse},rootmode=40000,user_id={os.getuid()},group_id={os.getgid()}'",
  'libc = ctypes.CDLL(None, use_errno=True)',
  "if libc.mount(b'hung', folder.encode(), b'fuse', 0, options.encode()) != 0:",
  "    sys.exit(f'cannot mount fuse on {folder}: {os.strerror(ctypes.get_errno())}')",
  'os.execvp(sys.argv[2], sys.argv[2:])',
].join('\n');

/**
 * The wrapper (DesktopFixtureOptions.innerWrapper) that runs the program with `$HOME/<folder>` on a
 * hung FUSE mount in a private mount namespace: nothing outside the namespace sees the mount.
 */
export function hungMountWrapper(folder: string): string[] {
  return ['unshare', '--mount', '--propagation', 'private', '--', 'python3', '-c', mountScript, folder];
}

/**
 * Why this machine cannot make the mount (no /dev/fuse, no private mount namespace, not root);
 * null when it can. The same mount is made once on a throw-away folder, with nothing looking at it.
 */
export function whyNoHungMount(): string | null {
  try {
    accessSync('/dev/fuse', constants.R_OK | constants.W_OK);
  } catch {
    return 'a hung FUSE mount needs /dev/fuse, which cannot be opened here';
  }
  const home = mkdtempSync(join(tmpdir(), 'varnel-fuse-probe-'));
  try {
    const [command, ...args] = hungMountWrapper('probe');
    const probe = spawnSync(command, [...args, 'true'], {
      env: { ...process.env, HOME: home },
      encoding: 'utf8',
      timeout: 10_000,
    });
    if (probe.status === 0) return null;
    return `a hung FUSE mount cannot be made here (it needs root and a mount namespace of its own): ${(probe.stderr || probe.error?.message || '').trim()}`;
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
}

/** The lines of every process's mount table that show a mount on `folder`: none once the program and its namespace are gone. */
export function mountsOn(folder: string): string[] {
  const found = spawnSync('sh', ['-c', 'cat /proc/[0-9]*/mountinfo 2>/dev/null'], { encoding: 'utf8', maxBuffer: 256 * 1024 * 1024, timeout: 10_000 });
  return found.stdout.split('\n').filter((line) => line.split(' ')[4] === folder);
}
