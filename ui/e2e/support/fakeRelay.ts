import { spawn } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { scenarioFolder } from './paths';
import { stopChild } from './program';

/** The line the fake relay server prints when it is ready. */
export interface RelayAddresses {
  /** DROSSMERE_API_BASE for the program: "<base>/api/v1". */
  api: string;
  /** DROSSMERE_GATEWAY_BASE: "<base>/v1". */
  gateway: string;
  /** DROSSMERE_SITE_BASE: always https (the program builds browser addresses on it, never fetches it). */
  site: string;
  /** The test's own routes ("http://127.0.0.1:<port>/__fake"), reachable from the test process. */
  control: string;
  /** The relay's host name in the URLs and its certificate. */
  host: string;
  /** The loopback address the relay listens on: with TLS the host must resolve to it. */
  address: string;
  /** 443 with TLS where the relay could have it (root), so its URLs are the program's built-in ones. */
  port: number;
  /** The relay speaks TLS (then `ca` names the authority to trust). */
  tls: boolean;
  ca: string | null;
}

/** A request as the relay received it. */
export interface RelayRequest {
  method: string;
  /** As sent, without the query, e.g. "/api/v1/auth/login". */
  path: string;
  query: string;
  headers: Record<string, string>;
  body: string;
}

/** An answer put in place of the scripted one: for `times` requests, or for good when 0/absent. */
export interface ScriptedAnswer {
  method: string;
  path: string;
  status?: number;
  body?: unknown;
  times?: number;
  delayMs?: number;
}

export interface RelayUserState {
  id: number;
  email: string;
  username: string;
  balance: number;
  status: string;
  /** The user's keys as the relay lists them (full text under `key`). */
  keys: Array<Record<string, unknown> & { id: number; name: string; key: string; group_id: number; status: string }>;
}

export interface FakeRelay {
  addresses: RelayAddresses;
  /** Every request the relay received so far, in order. */
  requests: () => Promise<RelayRequest[]>;
  clearRequests: () => Promise<void>;
  answer: (answer: ScriptedAnswer) => Promise<void>;
  /** The accounts and keys as the relay holds them now. */
  state: () => Promise<{ users: RelayUserState[] }>;
  /** Changes a user's record as the relay's site would (a top-up, a suspension). */
  setUser: (change: { email: string; balance?: number; status?: string }) => Promise<void>;
  stop: () => Promise<void>;
}

export interface FakeRelayOptions {
  /** The fake_relay_server program. */
  server: string;
  /** A built-in scenario name ("standard"), a scenario file, or a scenario object. */
  scenario: string | object;
  /** Folder for the scenario file of an object and, with `tls`, the authority's certificate. */
  folder: string;
  tls: boolean;
}

const startWaitMs = 15_000;

/** A built-in scenario as an object, to change before handing it to the fixture. */
export function readScenario(name: string): Record<string, unknown> {
  return JSON.parse(readFileSync(join(scenarioFolder, `${name}.json`), 'utf8')) as Record<string, unknown>;
}

async function control(addresses: RelayAddresses, method: string, path: string, body?: unknown): Promise<unknown> {
  const response = await fetch(`${addresses.control}/${path}`, {
    method,
    headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  if (!response.ok) throw new Error(`fake relay ${method} ${path}: HTTP ${response.status} ${text}`);
  return text ? JSON.parse(text) : null;
}

/** Starts the scripted relay and waits for its addresses. */
export async function startFakeRelay(options: FakeRelayOptions): Promise<FakeRelay> {
  let scenario: string;
  if (typeof options.scenario === 'string') {
    scenario = options.scenario;
  } else {
    scenario = join(options.folder, 'scenario.json');
    writeFileSync(scenario, JSON.stringify(options.scenario, null, 2));
  }
  const args = ['--scenario', scenario, ...(options.tls ? ['--tls-dir', join(options.folder, 'tls')] : [])];
  const child = spawn(options.server, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let errorOutput = '';
  child.stderr.on('data', (chunk: Buffer) => {
    errorOutput = (errorOutput + chunk.toString('utf8')).slice(-4_000);
  });

  const line = await new Promise<string | null>((resolve) => {
    let output = '';
    const timer = setTimeout(() => resolve(null), startWaitMs);
    child.stdout.on('data', (chunk: Buffer) => {
      output += chunk.toString('utf8');
      const newline = output.indexOf('\n');
      if (newline >= 0) {
        clearTimeout(timer);
        resolve(output.slice(0, newline));
      }
    });
    child.once('exit', () => {
      clearTimeout(timer);
      resolve(null);
    });
  });
  if (line === null) {
    await stopChild(child);
    throw new Error(`the fake relay did not start: ${errorOutput.trim() || 'no output'}`);
  }

  const addresses = JSON.parse(line) as RelayAddresses;
  return {
    addresses,
    requests: async () => (await control(addresses, 'GET', 'requests')) as RelayRequest[],
    clearRequests: async () => {
      await control(addresses, 'DELETE', 'requests');
    },
    answer: async (answer) => {
      await control(addresses, 'POST', 'answers', answer);
    },
    state: async () => (await control(addresses, 'GET', 'state')) as { users: RelayUserState[] },
    setUser: async (change) => {
      await control(addresses, 'POST', 'user', change);
    },
    stop: () => stopChild(child),
  };
}
