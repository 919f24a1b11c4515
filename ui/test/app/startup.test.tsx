// The page's start: the questions that do not depend on each other go out together.
import { act, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installBridge, removeBridge, type AnswerRecord } from '../support/bridgeStub';

afterEach(removeBridge);
// Each test starts the page afresh, stores included.
beforeEach(() => {
  vi.resetModules();
  document.body.replaceChildren();
});

function startPage() {
  const root = document.createElement('div');
  root.id = 'root';
  document.body.append(root);
  localStorage.setItem('glenvar-language', 'en');
  return import('../../src/main');
}

it('asks for the session while the addresses are still on their way, and only once', async () => {
  let answerEndpoints: (answer: AnswerRecord) => void = () => {};
  const { calls } = installBridge({
    get_endpoints: () => new Promise<AnswerRecord>((resolve) => (answerEndpoints = resolve)),
    restore_session: { status: 200, body: null },
  });
  await startPage();
  await waitFor(() => expect(calls.map((call) => call.command)).toEqual(expect.arrayContaining(['get_endpoints', 'restore_session'])));
  expect(screen.queryByText('Sign in to Corvane')).toBeNull();

  answerEndpoints({ status: 200, body: {} });
  expect(await screen.findByText('Sign in to Corvane')).toBeInTheDocument();
  expect(calls.filter((call) => call.command === 'restore_session')).toHaveLength(1);
});

it("asks for the key lists and the clients once the session is known, before drawing, and the overview shows those answers", async () => {
  const firstView = ['sync_keys', 'list_key_groups', 'detect_clients', 'detect_desktop_version'];
  const held: Array<() => void> = [];
  const drawnWhenAsked: boolean[] = [];
  const holdBack = (record: AnswerRecord) => () => {
    drawnWhenAsked.push(screen.queryByTestId('overview-view') !== null);
    return new Promise<AnswerRecord>((resolve) => held.push(() => resolve(record)));
  };
  const session = { user: { id: 7, email: 'u@x.example', username: '', balance: 12.5, status: 'active' } };
  const key = { id: 3, name: 'main', key: 'sk-a', status: 'active', groupId: 1 };
  const client = { id: 'claude-desktop', name: 'Claude Desktop', installed: true };
  const { calls } = installBridge({
    restore_session: { status: 200, body: session },
    sync_keys: holdBack({ status: 200, body: [key] }),
    list_key_groups: holdBack({ status: 200, body: [] }),
    detect_clients: holdBack({ status: 200, body: { clients: [client] } }),
    detect_desktop_version: holdBack({ status: 200, body: [] }),
  });
  const asked = (command: string) => calls.filter((call) => call.command === command).length;

  await startPage();
  await waitFor(() => firstView.forEach((command) => expect(asked(command)).toBe(1)));
  expect(drawnWhenAsked).toEqual([false, false, false, false]);

  held.forEach((release) => release());
  expect(await screen.findByTestId('overview-balance')).toHaveTextContent('$12.50');
  await waitFor(() => expect(screen.getByTestId('overview-key-count')).toHaveTextContent('1'));
  await waitFor(() => expect(document.querySelectorAll('.vp-family').length).toBeGreaterThan(0));
  expect(asked('restore_session')).toBe(1);
});

it.each([
  ['no session is stored', null],
  ['the stored answer names no user', { expiresAt: '2030-01-01T00:00:00Z' }],
])('asks nothing of the first view when %s', async (_case, stored) => {
  const { calls } = installBridge({ restore_session: { status: 200, body: stored } });
  await startPage();
  expect(await screen.findByText('Sign in to Corvane')).toBeInTheDocument();
  const commands = calls.map((call) => call.command);
  ['sync_keys', 'list_key_groups', 'detect_clients', 'detect_desktop_version'].forEach((command) => expect(commands).not.toContain(command));
});

it('checks for an update once, as soon as the version is known: an answer already in never shows as a check in progress', async () => {
  const session = { user: { id: 7, email: 'u@x.example', username: '', balance: 12.5, status: 'active' } };
  const { calls } = installBridge({
    app_version: { status: 200, body: '2.1.35' },
    updater_check: { status: 200, body: null },
    restore_session: { status: 200, body: session },
    sync_keys: { status: 200, body: [{ id: 3, name: 'main', key: 'sk-a', status: 'active', groupId: 1 }] },
    list_key_groups: { status: 200, body: [] },
    detect_clients: { status: 200, body: { clients: [{ id: 'claude-desktop', name: 'Claude Desktop', installed: true }] } },
    detect_desktop_version: { status: 200, body: [] },
  });
  const updateSpinners: string[] = [];
  const watcher = new MutationObserver((records) => {
    for (const record of records) {
      record.addedNodes.forEach((node) => {
        if (!(node instanceof Element)) return;
        const spins = node.matches('.vp-spin') ? [node] : [...node.querySelectorAll('.vp-spin')];
        spins.filter((spin) => spin.closest('[data-testid="updater-panel"]')).forEach((spin) => updateSpinners.push(spin.outerHTML.slice(0, 60)));
      });
    }
  });
  watcher.observe(document.body, { childList: true, subtree: true });

  await startPage();
  await waitFor(() => expect(calls.map((call) => call.command)).toContain('updater_check'));
  await waitFor(() => expect(screen.getByTestId('overview-key-count')).toHaveTextContent('1'));
  await new Promise((resolve) => setTimeout(resolve, 50));
  watcher.disconnect();

  expect(updateSpinners).toEqual([]);
  expect(calls.filter((call) => call.command === 'updater_check')).toHaveLength(1);
  expect(screen.getByTestId('updater-title')).toHaveTextContent('You are on the latest version');
});

it.each([
  ['says it cannot update itself', { status: 200, body: { target: 'linux-x86_64', bundleType: 'binary', supported: false } }, 0],
  ['can update itself', { status: 200, body: { target: 'linux-x86_64', bundleType: 'binary', supported: true } }, 1],
  ['cannot tell (the question failed)', { status: 400, body: 'target unknown' }, 1],
] as const)('asks for an update at start only when the build %s', async (_case, target, checks) => {
  const { calls } = installBridge({
    app_version: { status: 200, body: '2.1.35' },
    application_update_target: target,
    updater_check: { status: 400, body: 'updates are not supported for this installation' },
    restore_session: { status: 200, body: null },
  });
  await startPage();
  expect(await screen.findByText('Sign in to Corvane')).toBeInTheDocument();
  await waitFor(() => expect(calls.map((call) => call.command)).toEqual(expect.arrayContaining(['app_version', 'application_update_target'])));
  if (checks > 0) await waitFor(() => expect(calls.map((call) => call.command)).toContain('updater_check'));
  // The panel shows what the build said, so both answers the early check waits for are in.
  else await waitFor(() => expect(screen.getByTestId('updater-panel')).toHaveTextContent('Not available in this build'));
  await act(async () => {});
  expect(calls.filter((call) => call.command === 'updater_check')).toHaveLength(checks);
});

describe("the page's script", () => {
  const session = { user: { id: 7, email: 'u@x.example', username: '', balance: 12.5, status: 'active' } };

  /** Starts the page with the page's script replaced by a marker; the session's answer waits for the test. */
  async function startHeld() {
    let answerSession: () => void = () => {};
    let evaluated = false;
    vi.doMock('../../src/app/mountPage', () => {
      evaluated = true;
      return { mountPage: vi.fn() };
    });
    const { calls } = installBridge({
      restore_session: () => new Promise<AnswerRecord>((resolve) => (answerSession = () => resolve({ status: 200, body: session }))),
    });
    await startPage();
    await vi.dynamicImportSettled();
    return { calls, answerSession: () => answerSession(), evaluated: () => evaluated };
  }

  afterEach(() => {
    vi.doUnmock('../../src/app/mountPage');
    vi.useRealTimers();
  });

  it("is evaluated once the first view's lists are asked, not while the session's answer is on its way", async () => {
    vi.useFakeTimers({ toFake: ['setTimeout'] });
    const page = await startHeld();
    expect(page.evaluated()).toBe(false);

    page.answerSession();
    // Real time passes (only the page's timers are held), so a slow import still comes in.
    const deadline = Date.now() + 5000;
    while (!page.evaluated() && Date.now() < deadline) await new Promise((resolve) => setImmediate(resolve));
    expect(page.evaluated()).toBe(true);
    expect(page.calls.map((call) => call.command)).toEqual(expect.arrayContaining(['sync_keys', 'list_key_groups', 'detect_clients', 'detect_desktop_version']));
  });

  it("is evaluated after a moment when the session's answer is late", async () => {
    vi.useFakeTimers({ toFake: ['setTimeout'] });
    const page = await startHeld();
    expect(page.evaluated()).toBe(false);

    await vi.advanceTimersByTimeAsync(50);
    await vi.dynamicImportSettled();
    expect(page.evaluated()).toBe(true);
    expect(page.calls.map((call) => call.command)).not.toContain('sync_keys');
  });
});

describe('the first drawing of a signed-in page', () => {
  const session = { user: { id: 7, email: 'u@x.example', username: '', balance: 12.5, status: 'active' } };
  const firstViewAnswers = (keys: AnswerRecord) => ({
    restore_session: { status: 200, body: session },
    sync_keys: keys,
    list_key_groups: { status: 200, body: [] },
    detect_clients: { status: 200, body: { clients: [{ id: 'claude-desktop', name: 'Claude Desktop', installed: true }] } },
    detect_desktop_version: { status: 200, body: [] },
  });

  /** What the overview showed when it first appeared, read before any answer that came in later. */
  function watchFirstOverview() {
    const seen: { keyCount: string | null; families: number; spinners: number }[] = [];
    const watcher = new MutationObserver(() => {
      if (seen.length > 0 || !document.querySelector('[data-testid="overview-balance"]')) return;
      seen.push({
        keyCount: document.querySelector('[data-testid="overview-key-count"]')?.textContent ?? null,
        families: document.querySelectorAll('.vp-family').length,
        spinners: document.querySelectorAll('#root .vp-spin').length,
      });
    });
    watcher.observe(document.body, { childList: true, subtree: true, characterData: true });
    return { seen, stop: () => watcher.disconnect() };
  }

  it('shows the lists the start-up read, and no view reads them again', async () => {
    const { calls } = installBridge(firstViewAnswers({ status: 200, body: [{ id: 3, name: 'main', key: 'sk-a', status: 'active', groupId: 1 }] }));
    const first = watchFirstOverview();

    await startPage();
    expect(await screen.findByTestId('overview-key-count')).toHaveTextContent('1');
    await new Promise((resolve) => setTimeout(resolve, 50));
    first.stop();

    expect(first.seen).toEqual([{ keyCount: '1', families: 1, spinners: 0 }]);
    for (const command of ['sync_keys', 'list_key_groups', 'detect_clients', 'detect_desktop_version']) {
      expect(calls.filter((call) => call.command === command)).toHaveLength(1);
    }
  });

  it('lets the view read the keys again when the start-up could not', async () => {
    let keyReads = 0;
    const key = { id: 3, name: 'main', key: 'sk-a', status: 'active', groupId: 1 };
    const { calls } = installBridge({
      ...firstViewAnswers({ status: 200, body: null }),
      sync_keys: () => (++keyReads === 1 ? { status: 400, body: { code: 'network_error', message: 'relay unreachable' } } : { status: 200, body: [key] }),
    });
    await startPage();
    await waitFor(() => expect(screen.getByTestId('overview-key-count')).toHaveTextContent('1'));
    expect(keyReads).toBeGreaterThan(1);
    expect(calls.filter((call) => call.command === 'detect_clients')).toHaveLength(1);
  });

  it('lets the view detect the clients again when the start-up could not', async () => {
    let detections = 0;
    const { calls } = installBridge({
      ...firstViewAnswers({ status: 200, body: [] }),
      detect_clients: () =>
        ++detections === 1
          ? { status: 400, body: { code: 'io_error', message: 'disk unreadable' } }
          : { status: 200, body: { clients: [{ id: 'claude-desktop', name: 'Claude Desktop', installed: true }] } },
    });
    await startPage();
    await waitFor(() => expect(document.querySelectorAll('.vp-family').length).toBeGreaterThan(0));
    expect(detections).toBeGreaterThan(1);
    expect(calls.filter((call) => call.command === 'sync_keys')).toHaveLength(1);
  });
});
