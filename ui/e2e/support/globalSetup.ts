import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { builtPage, uiRoot } from './paths';

// Built in a process of its own: the test runner's NODE_ENV=test would give a development build.
export default function setup(): void {
  execFileSync(
    process.execPath,
    [join(uiRoot, 'node_modules/vite/bin/vite.js'), 'build', '--logLevel', 'warn', '--outDir', builtPage, '--emptyOutDir'],
    { cwd: uiRoot, env: { ...process.env, NODE_ENV: 'production' }, stdio: 'inherit', timeout: 120_000 },
  );
}
