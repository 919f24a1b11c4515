// The page's bridge to the desktop program: commands over POST /ipc/invoke/<name>, events and
// per-call channel messages over one server-sent-event stream (GET /ipc/events).
import { eventChannels, shellEvents, shellServices } from './commands';

const TOKEN_STORAGE_KEY = 'varnel-ipc-token';
const TOKEN_HEADER = 'X-Varnel-Token';
const EVENT_SEQUENCE_HEADER = 'X-Varnel-Event-Seq';
const CHANNEL_EVENT = 'channel';
const STREAM_READY_WAIT_MS = 5000;
const EVENT_CATCH_UP_WAIT_MS = 2000;

declare global {
  interface Window {
    __VARNEL_TOKEN__?: string;
  }
}

let cachedToken: string | null | undefined;

function readSessionToken(): string | null {
  try {
    return window.sessionStorage.getItem(TOKEN_STORAGE_KEY);
  } catch {
    return null;
  }
}

function keepSessionToken(token: string): void {
  try {
    window.sessionStorage.setItem(TOKEN_STORAGE_KEY, token);
  } catch {
    // A reload then needs the address again; nothing else depends on it.
  }
}

// Moves a "#token=..." fragment out of the address bar so it is not bookmarked or shared.
function takeTokenFromFragment(): string | null {
  const hash = window.location.hash.replace(/^#/, '');
  if (!hash) return null;
  const params = new URLSearchParams(hash);
  const token = params.get('token');
  if (!token) return null;
  params.delete('token');
  const rest = params.toString();
  const address = window.location.pathname + window.location.search + (rest ? `#${rest}` : '');
  try {
    window.history.replaceState(window.history.state, '', address);
  } catch {
    // Leaving the fragment in place is harmless for the page itself.
  }
  return token;
}

function discoverToken(): string | null {
  if (typeof window === 'undefined') return null;
  const injected = window.__VARNEL_TOKEN__;
  if (typeof injected === 'string' && injected.length > 0) return injected;
  const fromFragment = takeTokenFromFragment();
  if (fromFragment) {
    keepSessionToken(fromFragment);
    return fromFragment;
  }
  return readSessionToken();
}

export function bridgeToken(): string | null {
  if (cachedToken === undefined) cachedToken = discoverToken();
  return cachedToken;
}

/**
 * A restarted program prints a new address that differs only after "#", so pasting it into the
 * same tab does not load the page again: the new token is taken from there, moved out of the
 * address as at the start, and the event stream opened again with it.
 */
export function adoptTokenFromAddress(): void {
  const token = takeTokenFromFragment();
  if (!token) return;
  keepSessionToken(token);
  const previous = cachedToken;
  if (previous === token) return;
  // A page that started without the program drew its stand-ins: only a fresh start draws the real thing.
  if (previous === null) {
    window.location.reload();
    return;
  }
  cachedToken = token;
  earlyCalls.clear();
  if (stream) {
    const handlers = stream.handlers;
    stream.close();
    stream = openEventStream(token, handlers);
  }
  programChangeHandlers.forEach((handler) => handler());
}

const programChangeHandlers = new Set<() => void>();

/** Calls `handler` whenever the page is handed to another run of the program; returns the unsubscribe. */
export function onProgramChanged(handler: () => void): () => void {
  programChangeHandlers.add(handler);
  return () => programChangeHandlers.delete(handler);
}

if (typeof window !== 'undefined') window.addEventListener('hashchange', adoptTokenFromAddress);

/**
 * True when the page was opened by the desktop program (it holds the bridge token). Without it the
 * commands answer from demonstration stand-ins, and an action that would act on the computer itself
 * (install, launch, test a connection, open the system browser) says it needs the desktop program.
 */
export function isDesktopRuntime(): boolean {
  return typeof window !== 'undefined' && bridgeToken() !== null;
}

/**
 * True when the page is the one in the program's own window: only there is the token injected.
 * A page the headless program serves to a browser has no window around it, so window controls and
 * the child views of the site's pages cannot exist for it.
 */
export function hasProgramWindow(): boolean {
  if (typeof window === 'undefined') return false;
  const injected = window.__VARNEL_TOKEN__;
  return typeof injected === 'string' && injected.length > 0;
}

/**
 * What a call says when the program does not answer at all (the browser's own text, such as
 * "Failed to fetch", tells the user nothing): the page's server is the program, so it has stopped.
 */
export const programNotRunningText = 'no answer from the program: it is not running';

/** Test hook: forget the discovered token, the event stream and the early calls. */
export function resetBridgeForTests(): void {
  cachedToken = undefined;
  stream?.close();
  stream = null;
  channels.clear();
  earlyCalls.clear();
}

// ---------------------------------------------------------------------------------------------
// Channels: an id the page allocates; serialised as that number inside the argument object.

const channels = new Map<number, Channel<unknown>>();
let nextChannelId = 1;

export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void = () => {};

  constructor(onmessage?: (message: T) => void) {
    this.id = nextChannelId++;
    if (onmessage) this.onmessage = onmessage;
    channels.set(this.id, this as Channel<unknown>);
  }

  close(): void {
    channels.delete(this.id);
  }

  toJSON(): number {
    return this.id;
  }
}

function channelsIn(value: unknown, depth = 0, found: Channel<unknown>[] = []): Channel<unknown>[] {
  if (value instanceof Channel) found.push(value);
  else if (depth <= 4 && value !== null && typeof value === 'object') {
    for (const item of Object.values(value as Record<string, unknown>)) channelsIn(item, depth + 1, found);
  }
  return found;
}

// ---------------------------------------------------------------------------------------------
// The event stream. One per page, opened on first need; EventSource reconnects by itself.

type Handler = (payload: unknown) => void;

interface EventStream {
  /** The subscriptions by event name; a stream opened anew takes them over. */
  readonly handlers: Map<string, Set<Handler>>;
  ready(): Promise<void>;
  listen(name: string, handler: Handler): () => void;
  caughtUp(sequence: number): Promise<void>;
  close(): void;
}

let stream: EventStream | null = null;

function parseData(data: string): unknown {
  try {
    return JSON.parse(data);
  } catch {
    return data;
  }
}

// Every name the page may hear. Frames are filed by name, so a name nobody listens to yet must still
// be heard for its number to count: an answer may name it as the last frame sent before it.
const knownEventNames: readonly string[] = [...Object.values(eventChannels), ...Object.values(shellEvents)];

// The number of the last frame the program sent, as an answer to any call reports it.
async function currentSequence(token: string): Promise<number> {
  try {
    const response = await fetch(`/ipc/invoke/${shellServices.appVersion}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', [TOKEN_HEADER]: token },
      body: '{}',
      cache: 'no-store',
    });
    return Number(response.headers.get(EVENT_SEQUENCE_HEADER));
  } catch {
    return Number.NaN;
  }
}

function openEventStream(token: string, handlers = new Map<string, Set<Handler>>()): EventStream {
  const source = new EventSource(`/ipc/events?token=${encodeURIComponent(token)}`);
  let lastSequence = 0;
  const sequenceWaiters: { sequence: number; resolve: () => void }[] = [];
  let opened = false;
  const openWaiters: (() => void)[] = [];

  const advanceTo = (sequence: number) => {
    if (!Number.isFinite(sequence) || sequence <= lastSequence) return;
    lastSequence = sequence;
    for (let i = sequenceWaiters.length - 1; i >= 0; i--) {
      if (sequenceWaiters[i].sequence <= lastSequence) {
        sequenceWaiters[i].resolve();
        sequenceWaiters.splice(i, 1);
      }
    }
  };
  const noteSequence = (event: MessageEvent) => advanceTo(Number(event.lastEventId));

  const dispatch = (event: MessageEvent) => {
    const payload = parseData(event.data);
    for (const handler of [...(handlers.get(event.type) ?? [])]) handler(payload);
    noteSequence(event);
  };
  const hear = (name: string) => source.addEventListener(name, dispatch as EventListener);
  knownEventNames.forEach(hear);
  [...handlers.keys()].filter((name) => !knownEventNames.includes(name)).forEach(hear);

  // Frames sent before this stream (re)connected never reach it; count them as seen, or the
  // first call with a channel would wait for them. No call with a channel is sent before this.
  source.addEventListener('open', () => {
    void currentSequence(token).then((sequence) => {
      advanceTo(sequence);
      opened = true;
      openWaiters.splice(0).forEach((resolve) => resolve());
    });
  });
  source.addEventListener('error', () => {
    if (source.readyState !== EventSource.OPEN) opened = false;
  });
  source.addEventListener(CHANNEL_EVENT, (event) => {
    const message = parseData((event as MessageEvent).data) as { id?: unknown; message?: unknown } | null;
    const channel = message && typeof message.id === 'number' ? channels.get(message.id) : undefined;
    channel?.onmessage(message?.message);
    noteSequence(event as MessageEvent);
  });

  return {
    handlers,
    ready() {
      if (opened) return Promise.resolve();
      return new Promise((resolve) => {
        openWaiters.push(resolve);
        setTimeout(resolve, STREAM_READY_WAIT_MS);
      });
    },
    listen(name, handler) {
      let set = handlers.get(name);
      if (!set) {
        set = new Set();
        handlers.set(name, set);
        if (!knownEventNames.includes(name)) hear(name);
      }
      set.add(handler);
      return () => {
        set?.delete(handler);
      };
    },
    caughtUp(sequence) {
      if (sequence <= lastSequence) return Promise.resolve();
      return new Promise((resolve) => {
        sequenceWaiters.push({ sequence, resolve });
        setTimeout(resolve, EVENT_CATCH_UP_WAIT_MS);
      });
    },
    close() {
      source.close();
    },
  };
}

function eventStream(): EventStream {
  const token = bridgeToken();
  if (token === null) throw new Error('The desktop program is not available.');
  if (!stream) stream = openEventStream(token);
  return stream;
}

/**
 * Connects the event stream ahead of its first use: the start-up's client detection passes a
 * channel and would otherwise wait for the connection after the page is drawn.
 */
export function connectBridgeEvents(): void {
  if (bridgeToken() !== null) void eventStream().ready();
}

/** Subscribes to a named event of the stream; resolves once the stream is connected. */
export async function listenBridgeEvent(name: string, handler: Handler): Promise<() => void> {
  const events = eventStream();
  const unlisten = events.listen(name, handler);
  await events.ready();
  return unlisten;
}

// ---------------------------------------------------------------------------------------------
// Commands. A rejection is the rejected JSON value itself (a record or a text), as the shell sent it.

async function readBody(response: Response): Promise<string> {
  try {
    return await response.text();
  } catch {
    return '';
  }
}

// ---------------------------------------------------------------------------------------------
// Early calls. The start-up asks what the first screen will ask before the page's script has been
// evaluated; the page's first call of the same command with the same arguments takes that answer
// (and the messages its channels received) instead of asking again. An answer is handed out once,
// and only while it is fresh: a later call asks anew.

const EARLY_ANSWER_LIFETIME_MS = 10_000;

interface EarlyCall {
  shape: string;
  askedAt: number;
  lifetimeMs: number;
  reply: Promise<unknown>;
  /** Passes the early call's channel messages, those received so far and those to come, to the taker's. */
  handOver: (args: Record<string, unknown>) => void;
}

const earlyCalls = new Map<string, EarlyCall>();

// The arguments as compared between an early call and the page's: a channel at the top level
// stands for any channel.
function argumentShape(args: Record<string, unknown>): string {
  return JSON.stringify(Object.entries(args).map(([name, value]) => [name, value instanceof Channel ? null : value]));
}

function relayChannel(channel: Channel<unknown>): (taker: Channel<unknown>) => void {
  const received: unknown[] = [];
  let target: Channel<unknown> | null = null;
  channel.onmessage = (message) => {
    if (target) target.onmessage(message);
    else received.push(message);
  };
  // The taker hears them after its call is made, as it would from the stream, never within it.
  return (taker) =>
    queueMicrotask(() => {
      received.splice(0).forEach((message) => taker.onmessage(message));
      target = taker;
    });
}

/**
 * Asks a command now for a caller still to come. Channels among the arguments are kept until
 * then and closed once the answer is in. Resolves (or rejects) as the command does. An answer that
 * carries something the program says only once is asked with an unlimited lifetime.
 *
 * A call with channels opens the event stream but does not wait for it to connect, so its channels
 * may miss what the program sends before then: only a command whose answer carries all that its
 * channels say (client detection) is asked early with a channel.
 */
export function askEarly(
  command: string,
  args: Record<string, unknown> = {},
  lifetimeMs: number = EARLY_ANSWER_LIFETIME_MS,
): Promise<unknown> {
  const relays = Object.entries(args)
    .filter((entry): entry is [string, Channel<unknown>] => entry[1] instanceof Channel)
    .map(([name, channel]) => ({ name, channel, handTo: relayChannel(channel) }));
  const reply = invokeNow(command, args, false).finally(() => relays.forEach(({ channel }) => channel.close()));
  // The taker handles a failure; an answer nobody takes must not count as unhandled.
  reply.catch(() => {});
  earlyCalls.set(command, {
    shape: argumentShape(args),
    askedAt: Date.now(),
    lifetimeMs,
    reply,
    handOver: (takerArgs) => relays.forEach(({ name, handTo }) => handTo(takerArgs[name] as Channel<unknown>)),
  });
  return reply;
}

function takeEarlyAnswer(command: string, args: Record<string, unknown>): Promise<unknown> | null {
  const early = earlyCalls.get(command);
  if (!early) return null;
  earlyCalls.delete(command);
  if (Date.now() - early.askedAt > early.lifetimeMs || early.shape !== argumentShape(args)) return null;
  early.handOver(args);
  return early.reply;
}

export function bridgeInvoke(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
  return takeEarlyAnswer(command, args) ?? invokeNow(command, args);
}

async function invokeNow(command: string, args: Record<string, unknown>, streamFirst = true): Promise<unknown> {
  const token = bridgeToken();
  if (token === null) throw 'The desktop program is not available.';
  const passedChannels = channelsIn(args);
  if (passedChannels.length > 0) {
    const events = eventStream();
    if (streamFirst) await events.ready();
  }

  let response: Response;
  try {
    response = await fetch(`/ipc/invoke/${encodeURIComponent(command)}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', [TOKEN_HEADER]: token },
      body: JSON.stringify(args),
      cache: 'no-store',
    });
  } catch {
    throw programNotRunningText;
  }

  const body = await readBody(response);
  if (response.ok) {
    // Channel messages travel on the event stream; let it deliver what was sent before the reply.
    const sequence = Number(response.headers.get(EVENT_SEQUENCE_HEADER));
    if (passedChannels.length > 0 && Number.isFinite(sequence) && sequence > 0 && stream) {
      await stream.caughtUp(sequence);
    }
    return body === '' ? null : parseData(body);
  }
  if (response.status === 400) throw body === '' ? `HTTP 400` : parseData(body);
  throw body === '' ? `HTTP ${response.status}` : body;
}
