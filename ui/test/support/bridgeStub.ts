// A stand-in for the desktop program's invoke route: records every call and answers from a table.
import { vi } from 'vitest';
import { resetBridgeForTests } from '../../src/api/bridge';

export interface RecordedCall {
  command: string;
  args: Record<string, unknown>;
  token: string | null;
}

/** An answer; `sequence` is the number of the last event frame sent before it (X-Varnel-Event-Seq). */
export interface AnswerRecord {
  status: number;
  body: unknown;
  sequence?: number;
}

/** An answer may be held back: a promise lets a test decide when the call returns. */
export type Answer = AnswerRecord | ((args: Record<string, unknown>) => AnswerRecord | Promise<AnswerRecord>);

/** EventSource stand-in: opens at once; tests push named events through emit(). */
export class FakeEventSource extends EventTarget {
  static instances: FakeEventSource[] = [];
  readonly url: string;
  closed = false;

  constructor(url: string) {
    super();
    this.url = url;
    FakeEventSource.instances.push(this);
    queueMicrotask(() => this.dispatchEvent(new Event('open')));
  }

  emit(name: string, data: unknown, id = ''): void {
    this.dispatchEvent(new MessageEvent(name, { data: JSON.stringify(data), lastEventId: id }));
  }

  close(): void {
    this.closed = true;
  }
}

export function installBridge(answers: Record<string, Answer> = {}) {
  const calls: RecordedCall[] = [];
  window.__VARNEL_TOKEN__ = 'test-token';
  resetBridgeForTests();
  const fetchStub = vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => {
    const url = String(input);
    const command = decodeURIComponent(url.replace(/^.*\/ipc\/invoke\//, ''));
    const args = JSON.parse(String(init?.body ?? '{}')) as Record<string, unknown>;
    const headers = new Headers(init?.headers);
    calls.push({ command, args, token: headers.get('X-Varnel-Token') });
    const entry = answers[command] ?? { status: 200, body: null };
    const { status, body, sequence } = await (typeof entry === 'function' ? entry(args) : entry);
    const text = status === 403 ? String(body) : body === null && status === 200 ? 'null' : JSON.stringify(body);
    const replyHeaders: Record<string, string> = { 'Content-Type': status === 403 ? 'text/plain' : 'application/json' };
    if (sequence !== undefined) replyHeaders['X-Varnel-Event-Seq'] = String(sequence);
    return new Response(text, { status, headers: replyHeaders });
  });
  vi.stubGlobal('fetch', fetchStub);
  FakeEventSource.instances = [];
  vi.stubGlobal('EventSource', FakeEventSource);
  return { calls: calls, stream: () => FakeEventSource.instances[0] };
}

export function removeBridge(): void {
  delete window.__VARNEL_TOKEN__;
  resetBridgeForTests();
  vi.unstubAllGlobals();
}
