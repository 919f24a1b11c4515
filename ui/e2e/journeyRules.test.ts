// The rules that keep a journey from passing without running: a program that does not start fails
// the journey, and a journey that cannot run here is skipped with its reason, or fails under CI.
import { chmodSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, describe, expect, it, type TestContext } from 'vitest';
import { startProgram } from './support/program';
import { cannotRunHere, everyJourneyMustRun } from './support/skips';

const scratch = mkdtempSync(join(tmpdir(), 'varnel-rules-'));
afterAll(() => rmSync(scratch, { recursive: true, force: true }));

describe('a program that does not start', () => {
  it.for([
    ['exits at once', '#!/bin/sh\necho "cannot open display" >&2\nexit 3\n', /did not announce its page[\s\S]*cannot open display/],
    ['prints something else', '#!/bin/sh\necho "VarnelAI starting"\nexit 0\n', /did not announce its page/],
  ] as const)('fails the journey when it %s', async ([name, script, message]) => {
    const binary = join(scratch, name.replace(/\W+/g, '-'));
    writeFileSync(binary, script);
    chmodSync(binary, 0o755);
    await expect(startProgram(binary)).rejects.toThrow(message);
  });

  it('is skipped, saying why, only when no program is given', async () => {
    expect(await startProgram(undefined)).toEqual({ skipped: 'VARNEL_BINARY is not set' });
    expect(await startProgram(join(scratch, 'none'))).toEqual({ skipped: `no program at ${join(scratch, 'none')}` });
  });
});

describe('a journey that cannot run here', () => {
  it.for([
    ['unset', undefined, false],
    ['empty', '', false],
    ['false', 'false', false],
    ['0', '0', false],
    ['true', 'true', true],
    ['1', '1', true],
    ['TRUE', 'TRUE', true],
  ] as const)('CI=%s: every journey must run is %s', ([, value, must]) => {
    expect(everyJourneyMustRun(value === undefined ? {} : { CI: value })).toBe(must);
  });

  it('fails under CI, naming the reason', () => {
    const skipped: string[] = [];
    const context = { skip: (note: string) => skipped.push(note) } as unknown as TestContext;
    expect(() => cannotRunHere(context, 'no private mount namespace', { CI: 'true' })).toThrow(
      'this journey must run under CI, but cannot: no private mount namespace',
    );
    expect(skipped).toEqual([]);
  });

  it('is skipped with the reason elsewhere', () => {
    const skipped: string[] = [];
    const context = {
      skip: (note: string) => {
        skipped.push(note);
        throw new Error('skip ends the test');
      },
    } as unknown as TestContext;
    expect(() => cannotRunHere(context, 'no private mount namespace', {})).toThrow('skip ends the test');
    expect(skipped).toEqual(['no private mount namespace']);
  });
});
