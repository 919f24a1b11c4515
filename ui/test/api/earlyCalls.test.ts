// Calls asked ahead of their caller: the first matching call takes the answer, once, while it is fresh.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { askEarly, Channel } from '../../src/api/bridge';
import { CommandFailure, invokeCommand } from '../../src/api/invoke';
import { installBridge, removeBridge, type AnswerRecord } from '../support/bridgeStub';

afterEach(() => {
  removeBridge();
  vi.restoreAllMocks();
});

const count = (calls: { command: string }[], command: string) => calls.filter((call) => call.command === command).length;

describe('early calls', () => {
  it('hand their answer to the first call of the same command and arguments only', async () => {
    let n = 0;
    const { calls } = installBridge({ get_endpoints: () => ({ status: 200, body: { n: ++n } }) });
    void askEarly('get_endpoints');
    await expect(invokeCommand('get_endpoints')).resolves.toEqual({ n: 1 });
    expect(count(calls, 'get_endpoints')).toBe(1);
    await expect(invokeCommand('get_endpoints')).resolves.toEqual({ n: 2 });
    expect(count(calls, 'get_endpoints')).toBe(2);
  });

  it.each([
    ['other arguments', () => invokeCommand('redeem_code', { code: 'B' }), 0],
    ['an answer older than the start-up', () => invokeCommand('redeem_code', { code: 'A' }), 60_000],
  ])('leave a call with %s to ask anew', async (_name, call, later) => {
    const { calls } = installBridge({ redeem_code: (args) => ({ status: 200, body: args.code }) });
    const asked = Date.now();
    void askEarly('redeem_code', { code: 'A' });
    vi.spyOn(Date, 'now').mockReturnValue(asked + later);
    const expected = later === 0 ? 'B' : 'A';
    await expect(call()).resolves.toBe(expected);
    expect(count(calls, 'redeem_code')).toBe(2);
  });

  it('keep an answer asked without a time limit for its caller however late it comes', async () => {
    const { calls } = installBridge({ detect_clients: { status: 200, body: { clients: [], recovery: { operation: 'apply' } } } });
    const asked = Date.now();
    void askEarly('detect_clients', {}, Number.POSITIVE_INFINITY);
    vi.spyOn(Date, 'now').mockReturnValue(asked + 600_000);
    await expect(invokeCommand('detect_clients')).resolves.toEqual({ clients: [], recovery: { operation: 'apply' } });
    expect(count(calls, 'detect_clients')).toBe(1);
  });

  it('pass a failure to the taker as the command failed', async () => {
    installBridge({ restore_session: { status: 400, body: { code: 'credential_error', message: 'store locked' } } });
    void askEarly('restore_session');
    const failure = await invokeCommand('restore_session').catch((error: unknown) => error);
    expect(failure).toBeInstanceOf(CommandFailure);
    expect(failure).toMatchObject({ message: 'store locked', code: 'credential_error' });
  });

  it('go out at once with a channel, while the event stream is still connecting', async () => {
    // The stream counts as connected once the program has said how many frames it sent; it never says here.
    const { calls } = installBridge({ app_version: () => new Promise<AnswerRecord>(() => {}), detect_clients: { status: 200, body: { clients: [] } } });
    const detection = askEarly('detect_clients', { onClient: new Channel() });
    await vi.waitFor(() => expect(count(calls, 'detect_clients')).toBe(1), { timeout: 1000 });
    await expect(detection).resolves.toEqual({ clients: [] });
  });

  it("pass the channel messages received before and after the taker came to the taker's channel", async () => {
    let answer: (record: AnswerRecord) => void = () => {};
    let earlyId: unknown = null;
    const bridge = installBridge({
      detect_clients: (args) => {
        earlyId = args.onClient;
        bridge.stream().emit('channel', { id: args.onClient, message: 'first' });
        return new Promise<AnswerRecord>((resolve) => (answer = resolve));
      },
    });
    void askEarly('detect_clients', { onClient: new Channel() });
    await vi.waitFor(() => expect(earlyId).not.toBeNull());

    const received: unknown[] = [];
    const taken = invokeCommand('detect_clients', { onClient: new Channel((message) => received.push(message)) });
    // As from the stream: after the call is made, never within it.
    expect(received).toEqual([]);
    bridge.stream().emit('channel', { id: earlyId, message: 'second' });
    await Promise.resolve();
    expect(received).toEqual(['first', 'second']);
    bridge.stream().emit('channel', { id: earlyId, message: 'third' });
    answer({ status: 200, body: { clients: [] } });
    await expect(taken).resolves.toEqual({ clients: [] });
    expect(received).toEqual(['first', 'second', 'third']);
    expect(count(bridge.calls, 'detect_clients')).toBe(1);
  });
});
