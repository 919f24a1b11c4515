import { afterEach, describe, expect, it, vi } from 'vitest';
import { Channel, bridgeToken, hasProgramWindow, isDesktopRuntime, onProgramChanged, programNotRunningText, resetBridgeForTests } from '../../src/api/bridge';
import { wireTextOf } from '../../src/i18n/dictionaries/backendMessages';
import { CommandFailure, invokeCommand, invokeRaw, subscribe } from '../../src/api/invoke';
import { localizeMessage } from '../../src/i18n';
import { FakeEventSource, installBridge, removeBridge } from '../support/bridgeStub';

afterEach(removeBridge);

describe('invokeCommand', () => {
  it('sends the arguments as JSON with the token header and returns the reply unchanged', async () => {
    const { calls } = installBridge({ get_endpoints: { status: 200, body: { hosts: ['a'] } } });
    await expect(invokeCommand('get_endpoints')).resolves.toEqual({ hosts: ['a'] });
    expect(calls).toEqual([{ command: 'get_endpoints', args: {}, token: 'test-token' }]);
  });

  it('answers null for an empty result', async () => {
    installBridge({ logout: { status: 200, body: null } });
    await expect(invokeCommand('logout')).resolves.toBeNull();
  });

  it.each([
    ['a command error record', { status: 400, body: { code: 'session_error', message: '当前登录会话不可用。', retryable: false } }, '当前登录会话不可用。', 'session_error'],
    ['a plain text refusal of the program', { status: 400, body: 'unknown command' }, 'unknown command', null],
    ['a refusal of the access checks', { status: 403, body: 'forbidden' }, 'forbidden', null],
    ['a record without a message', { status: 400, body: { code: 'x' } }, '{"code":"x"}', 'x'],
  ])('turns %s into a failure whose message is the back end\'s alone', async (_name, answer, message, code) => {
    installBridge({ redeem_code: answer });
    const failure = await invokeCommand('redeem_code', { code: 'A' }).catch((error: unknown) => error);
    expect(failure).toBeInstanceOf(CommandFailure);
    expect(failure).toMatchObject({ message, command: 'redeem_code', code });
  });

  it('hands the raw rejection to direct callers', async () => {
    const record = { code: 'invalidInput', message: 'bad', retryable: false };
    installBridge({ sync_models_now: { status: 400, body: record } });
    await expect(invokeRaw('sync_models_now')).rejects.toEqual(record);
  });

  it('a program that does not answer at all is said to be not running, in the page\'s language', async () => {
    installBridge();
    vi.stubGlobal('fetch', vi.fn(async () => Promise.reject(new TypeError('Failed to fetch'))));
    const failure = await invokeCommand('password_login', { email: 'a@b.example', password: 'secret1' }).catch((error: unknown) => error);
    expect(failure).toMatchObject({ message: programNotRunningText, command: 'password_login' });
    expect(wireTextOf('wireProgramNotRunning')).toBe(programNotRunningText);
    expect(localizeMessage(programNotRunningText, 'zh-CN')).toContain('VarnelAI 没有在运行');
  });

  it('fails without a bridge token instead of reaching any server', async () => {
    removeBridge();
    await expect(invokeCommand('get_endpoints')).rejects.toThrow('The desktop program is not available.');
  });
});

describe('bridge token', () => {
  afterEach(() => {
    window.history.replaceState(null, '', '/');
  });

  it('tells the page in the program\'s window (token injected) from one in a browser tab (token in the address)', () => {
    installBridge();
    expect(hasProgramWindow()).toBe(true);
    removeBridge();
    window.history.replaceState(null, '', '/index.html#token=abc123');
    resetBridgeForTests();
    expect(isDesktopRuntime()).toBe(true);
    expect(hasProgramWindow()).toBe(false);
  });

  it('takes the token from the fragment, removes it from the address and keeps it for reloads', () => {
    window.history.replaceState(null, '', '/index.html?x=1#token=abc123&view=2');
    resetBridgeForTests();
    expect(bridgeToken()).toBe('abc123');
    expect(window.location.hash).toBe('#view=2');
    expect(window.location.search).toBe('?x=1');
    expect(window.sessionStorage.getItem('varnel-ipc-token')).toBe('abc123');

    resetBridgeForTests();
    expect(isDesktopRuntime()).toBe(true);
  });

  it('prefers a token injected by the window', () => {
    window.sessionStorage.setItem('varnel-ipc-token', 'stale');
    window.__VARNEL_TOKEN__ = 'injected';
    resetBridgeForTests();
    expect(bridgeToken()).toBe('injected');
  });

  it('is absent in a plain browser', () => {
    resetBridgeForTests();
    expect(isDesktopRuntime()).toBe(false);
  });
});

describe('a restarted program', () => {
  afterEach(() => {
    window.history.replaceState(null, '', '/');
    window.sessionStorage.clear();
  });

  it('takes the new token when only the fragment of the address changes, and hears the events with it', async () => {
    const { calls } = installBridge({ get_endpoints: { status: 200, body: {} } });
    delete window.__VARNEL_TOKEN__;
    window.history.replaceState(null, '', '/#token=old');
    resetBridgeForTests();
    const heard: unknown[] = [];
    const stop = subscribe('tool-action://progress', (payload) => heard.push(payload));
    const changes = vi.fn();
    const stopWatching = onProgramChanged(changes);
    await invokeCommand('get_endpoints');
    expect(calls.at(-1)!.token).toBe('old');

    window.location.hash = '#token=new';
    await vi.waitFor(() => expect(window.location.hash).toBe(''));
    await invokeCommand('get_endpoints');
    expect(calls.at(-1)!.token).toBe('new');
    expect(window.sessionStorage.getItem('varnel-ipc-token')).toBe('new');
    const [first, second] = FakeEventSource.instances;
    expect(first.closed).toBe(true);
    expect(second.url).toContain('token=new');
    second.emit('tool-action://progress', { toolId: 'codex' });
    expect(heard).toEqual([{ toolId: 'codex' }]);
    // The page asks the new program what it asked the old one at its start.
    expect(changes).toHaveBeenCalledTimes(1);
    stop();
    stopWatching();
  });

  it.each([
    ['en', 'Open the address it printed when it started'],
    ['zh-CN', '请在此标签页中打开它启动时输出的地址'],
    ['zh-TW', '請在此分頁中開啟它啟動時輸出的位址'],
  ] as const)('words a refused token in the page\'s language (%s)', async (language, shown) => {
    installBridge({ sync_keys: { status: 403, body: 'refused: missing or wrong token' } });
    const failure = (await invokeCommand('sync_keys').catch((error: unknown) => error)) as CommandFailure;
    expect(localizeMessage(failure.message, language)).toContain(shown);
  });
});

describe('events and channels', () => {
  it('delivers channel messages to the channel passed as an argument, serialised as its id', async () => {
    const received: unknown[] = [];
    const bridge = installBridge({
      detect_clients: (args) => {
        bridge.stream().emit('channel', { id: args.onClient, message: { n: 1 } });
        bridge.stream().emit('channel', { id: 999, message: { n: 'other' } });
        bridge.stream().emit('channel', { id: args.onClient, message: { n: 2 } });
        return { status: 200, body: { clients: [] } };
      },
    });
    const channel = new Channel((message) => received.push(message));
    await invokeCommand('detect_clients', { onClient: channel });
    expect(bridge.calls.find((call) => call.command === 'detect_clients')?.args).toEqual({ onClient: channel.id });
    expect(received).toEqual([{ n: 1 }, { n: 2 }]);
    expect(bridge.stream().url).toBe('/ipc/events?token=test-token');
  });

  // The program numbers every frame of every page; an answer names the last frame sent before it.
  // `probe` is that number when this page's stream connected; `frames` are sent during the call,
  // `late` after its answer.
  it.each([
    ['messages that arrive after the answer', 0, [], [1, 2], 2, [1, 2]],
    ['frames sent before the stream connected', 7, [], [], 7, []],
    ['a named event nobody listens to', 2, [['history-sync://progress', 3]], [], 3, []],
    ['messages sent before the answer', 0, [['channel', 1], ['channel', 2]], [], 2, [1, 2]],
  ] as [string, number, [string, number][], number[], number, number[]][])(
    'a call with a channel resolves once its own frames are in, and no later: %s',
    async (_name, probe, frames, late, answerSequence, expected) => {
      const received: unknown[] = [];
      const bridge = installBridge({
        app_version: { status: 200, body: '2.1.35', sequence: probe },
        detect_clients: (args) => {
          for (const [name, id] of frames) {
            bridge.stream().emit(name, name === 'channel' ? { id: args.onClient, message: id } : {}, String(id));
          }
          setTimeout(() => {
            for (const id of late) bridge.stream().emit('channel', { id: args.onClient, message: id }, String(id));
          }, 20);
          return { status: 200, body: { clients: [] }, sequence: answerSequence };
        },
      });
      const channel = new Channel((message) => received.push(message));
      const started = Date.now();
      await invokeCommand('detect_clients', { onClient: channel });
      expect(received).toEqual(expected);
      expect(Date.now() - started).toBeLessThan(1000);
    },
  );

  it('passes only the payload of a named event and drops events after disposal', async () => {
    const bridge = installBridge();
    const payloads: unknown[] = [];
    const dispose = subscribe('tool-action://progress', (payload) => payloads.push(payload));
    await new Promise((resolve) => setTimeout(resolve, 0));
    bridge.stream().emit('tool-action://progress', { toolId: 'codex-desktop', success: true });
    dispose();
    bridge.stream().emit('tool-action://progress', { toolId: 'late' });
    expect(payloads).toEqual([{ toolId: 'codex-desktop', success: true }]);
  });

  it('ends a subscription disposed before it was confirmed', async () => {
    const bridge = installBridge();
    const payloads: unknown[] = [];
    subscribe('history-sync://progress', (payload) => payloads.push(payload))();
    await new Promise((resolve) => setTimeout(resolve, 0));
    bridge.stream().emit('history-sync://progress', { stage: 'scan' });
    expect(payloads).toEqual([]);
  });
});
