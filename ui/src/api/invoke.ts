import { bridgeInvoke, isDesktopRuntime, listenBridgeEvent } from './bridge';

export { Channel, connectBridgeEvents, hasProgramWindow, isDesktopRuntime } from './bridge';

function rejectionText(rejection: unknown): string {
  if (typeof rejection === 'string') return rejection;
  if (rejection && typeof rejection === 'object' && 'message' in rejection) {
    const message = (rejection as { message: unknown }).message;
    if (message !== undefined && message !== null) return String(message);
  }
  if (rejection && typeof rejection === 'object') {
    try {
      return JSON.stringify(rejection);
    } catch {
      return String(rejection);
    }
  }
  return String(rejection);
}

/**
 * A rejected command. The message is the back end's own text, shown to the user as it stands (the
 * page translates the texts it knows); the command's name and the error's code are kept beside it
 * for callers that need them, never written into what the user reads.
 */
export class CommandFailure extends Error {
  readonly command: string;
  readonly code: string | null;
  /** The step that failed where the back end names one (for instance "open_browser"). */
  readonly stage: string | null;

  constructor(command: string, message: string, code: string | null, stage: string | null = null) {
    super(message);
    this.name = 'CommandFailure';
    this.command = command;
    this.code = code;
    this.stage = stage;
  }
}

function rejectionMember(rejection: unknown, name: 'code' | 'stage'): string | null {
  if (!rejection || typeof rejection !== 'object' || !(name in rejection)) return null;
  const value = (rejection as Record<string, unknown>)[name];
  return typeof value === 'string' && value !== '' ? value : null;
}

/** A rejection of a command or a shell service as a `CommandFailure`, its code and stage kept. */
export function commandFailureOf(command: string, rejection: unknown): CommandFailure {
  return new CommandFailure(command, rejectionText(rejection), rejectionMember(rejection, 'code'), rejectionMember(rejection, 'stage'));
}

/** The back end could not hand an address to the browser (the opener is missing or failed). */
export const browserHandOffStage = 'open_browser';

export function isBrowserHandOffFailure(failure: unknown): boolean {
  return failure instanceof CommandFailure && failure.stage === browserHandOffStage;
}

/**
 * In a plain browser, the stand-in's answer for a command or service, wrapped so that an answer of
 * undefined still counts; undefined where the command has none. Loaded on first need only: the
 * desktop program never asks for it.
 */
export async function standInAnswer(command: string, args: Record<string, unknown>): Promise<{ answer: unknown } | undefined> {
  const { standInFor } = await import('../preview/standIns');
  const standIn = standInFor(command);
  return standIn ? { answer: await standIn(args) } : undefined;
}

/**
 * Invokes a back-end command; a rejection becomes a `CommandFailure` carrying the back end's message.
 * In a plain browser a command with a preview stand-in gets the stand-in's answer instead.
 */
export async function invokeCommand<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T> {
  if (!isDesktopRuntime()) {
    const standIn = await standInAnswer(command, args ?? {});
    if (standIn) return standIn.answer as T;
  }
  try {
    return (await bridgeInvoke(command, args ?? {})) as T;
  } catch (rejection) {
    throw commandFailureOf(command, rejection);
  }
}

/** Invokes a command and hands its rejection back untouched (for callers that show it as is). */
export function invokeRaw<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T> {
  return bridgeInvoke(command, args ?? {}) as Promise<T>;
}

/** Subscribes to a named event; the handler receives the payload only. */
export function listenPayload<T = unknown>(channel: string, handler: (payload: T) => void): Promise<() => void> {
  if (!isDesktopRuntime()) return Promise.reject(new Error('The desktop program is not available.'));
  return listenBridgeEvent(channel, handler as (payload: unknown) => void);
}

/**
 * Subscribes for the lifetime of a component or hook. A subscription that resolves after
 * disposal is ended at once, and payloads after disposal are dropped.
 */
export function subscribe<T = unknown>(channel: string, handler: (payload: T) => void): () => void {
  let disposed = false;
  let unlisten: (() => void) | null = null;
  listenPayload<T>(channel, (payload) => {
    if (!disposed) handler(payload);
  })
    .then((stop) => {
      if (disposed) stop();
      else unlisten = stop;
    })
    .catch(() => {});
  return () => {
    disposed = true;
    unlisten?.();
    unlisten = null;
  };
}
