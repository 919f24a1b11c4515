// The client operations hook over the stand-in bridge: what it sends, in which order, and what the
// user is left with when a step of the import pipeline, a tool action or a launch goes wrong.
import { act, renderHook, waitFor } from '@testing-library/react';
import type { ReactNode } from 'react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { ClientRecord } from '../../src/api/types';
import { appStore } from '../../src/store/appStore';
import { clientTexts, useClients, type ImportRequest } from '../../src/hooks/useClients';
import { I18nProvider, makeTranslator } from '../../src/i18n';

const english = makeTranslator('en');
import { FakeEventSource, installBridge, removeBridge, type Answer } from '../support/bridgeStub';

const claude: ClientRecord = { id: 'claude-desktop', name: 'Claude Desktop', installed: true, configured: false };
const codex: ClientRecord = { id: 'codex-desktop', name: 'ChatGPT Desktop', installed: true, configured: false };

const ok = (body: unknown) => ({ status: 200, body });
const refused = (message: string) => ({ status: 400, body: { code: 'configurationError', message } });

function previewAnswer(args: Record<string, unknown>) {
  const request = args.request as { clientId: string };
  return ok({ id: `p-${request.clientId}`, clientId: request.clientId, files: [{ path: '/x', beforeHash: null, summary: 's' }] });
}

function applyAnswer(args: Record<string, unknown>) {
  const ids = (args.request as { previewIds: string[] }).previewIds;
  return ok({ writtenFiles: ids.map((id) => `/${id}`), clientIds: ids.map((id) => id.slice(2)), message: `${ids.length} file(s) written.` });
}

const importAnswers: Record<string, Answer> = {
  prepare_key_import: ok({ keyId: 7, stage: 'prepared' }),
  preview_client_config: previewAnswer,
  apply_client_configs: applyAnswer,
  finish_import: (args) => ok(args.clientIds),
  cancel_key_import: ok(true),
  detect_clients: ok({ clients: [claude, codex] }),
};

function wrapper({ children }: { children: ReactNode }) {
  return (
    <I18nProvider initialLanguage="en">
      {children}
    </I18nProvider>
  );
}

function start(answers: Record<string, Answer>, stored: ClientRecord[] = [claude, codex]) {
  appStore.setState({ clients: stored, toasts: [] });
  const bridge = installBridge(answers);
  const hook = renderHook(() => useClients(), { wrapper });
  // The event stream's own sequence query is the bridge's business, not the hook's.
  const calls = () => bridge.calls.filter((call) => call.command !== 'app_version');
  return { bridge, hook, calls, commands: () => calls().map((call) => call.command) };
}

const toasts = () => appStore.getState().toasts.map((toast) => [toast.kind, toast.message]);

beforeEach(() => appStore.setState({ clients: [], toasts: [] }));
afterEach(removeBridge);

describe('runImport', () => {
  const badInputs: [string, Partial<ImportRequest>][] = [
    ['a key id of 0', { keyId: 0 }],
    ['a fractional key id', { keyId: 1.5 }],
    ['no targets', { clientIds: [] }],
    ['a repeated target', { clientIds: ['codex-desktop', 'codex-desktop'] }],
  ];
  it.each(badInputs)('refuses %s without invoking anything', async (_name, change) => {
    const { hook, commands } = start(importAnswers);
    const request = { keyId: 7, clientIds: ['codex-desktop'], modelsByClient: { 'codex-desktop': 'gpt-x' }, ...change };
    let result: Awaited<ReturnType<typeof hook.result.current.runImport>> | undefined;
    await act(async () => {
      result = await hook.result.current.runImport(request);
    });
    expect(result).toEqual({ ok: false, report: null, stage: 'failed', error: english(clientTexts.importInvalid) });
    expect(commands()).toEqual([]);
    expect(hook.result.current.importStage).toBe('failed');
    expect(hook.result.current.importMessage).toBe(english(clientTexts.importInvalid));
  });

  interface PipelineCase {
    name: string;
    request: ImportRequest;
    answers?: Record<string, Answer>;
    error: string;
    commands: string[];
  }
  const failures: PipelineCase[] = [
    {
      name: 'a Codex target without a model cancels the session it opened',
      request: { keyId: 7, clientIds: ['codex-desktop'] },
      error: english('clientModelMissing', { name: 'ChatGPT Desktop' }),
      commands: ['prepare_key_import', 'cancel_key_import'],
    },
    {
      name: 'a failing second preview applies nothing',
      request: { keyId: 7, clientIds: ['claude-desktop', 'codex-desktop'], modelsByClient: { 'codex-desktop': 'gpt-x' } },
      answers: {
        preview_client_config: (args) =>
          (args.request as { clientId: string }).clientId === 'codex-desktop' ? refused('所选模型不在当前 API Key 的 Agent 兼容目录中') : previewAnswer(args),
      },
      error: english('clientPreviewFailed', { error: '所选模型不在当前 API Key 的 Agent 兼容目录中' }),
      commands: ['prepare_key_import', 'preview_client_config', 'preview_client_config', 'cancel_key_import'],
    },
    {
      name: 'a preview answered for another client counts as failed',
      request: { keyId: 7, clientIds: ['codex-desktop'], modelsByClient: { 'codex-desktop': 'gpt-x' } },
      answers: { preview_client_config: ok({ id: 'p-1', clientId: 'claude-desktop', files: [{ path: '/x', beforeHash: null }] }) },
      error: english('clientPreviewFailed', { error: 'The configuration preview came back incomplete; make the preview again.' }),
      commands: ['prepare_key_import', 'preview_client_config', 'cancel_key_import'],
    },
    {
      name: 'an apply report lacking a previewed client',
      request: { keyId: 7, clientIds: ['claude-desktop', 'codex-desktop'], modelsByClient: { 'codex-desktop': 'gpt-x' } },
      answers: { apply_client_configs: ok({ writtenFiles: ['/a'], clientIds: ['claude-desktop'], message: '1 file(s) written.' }) },
      error: english(clientTexts.reportIncomplete),
      commands: ['prepare_key_import', 'preview_client_config', 'preview_client_config', 'apply_client_configs', 'cancel_key_import'],
    },
    {
      name: 'a refused apply',
      request: { keyId: 7, clientIds: ['codex-desktop'], modelsByClient: { 'codex-desktop': 'gpt-x' } },
      answers: { apply_client_configs: refused('/home/u/.codex/config.toml changed after preview; review it again') },
      error: '/home/u/.codex/config.toml changed after preview; review it again',
      commands: ['prepare_key_import', 'preview_client_config', 'apply_client_configs', 'cancel_key_import'],
    },
    {
      name: 'an attribution list shorter than the targets',
      request: { keyId: 7, clientIds: ['claude-desktop', 'codex-desktop'], modelsByClient: { 'codex-desktop': 'gpt-x' } },
      answers: { finish_import: ok(['claude-desktop']) },
      error: english('clientAttributionIncomplete', { recorded: 1, targets: 2 }),
      commands: ['prepare_key_import', 'preview_client_config', 'preview_client_config', 'apply_client_configs', 'finish_import', 'cancel_key_import'],
    },
    {
      name: 'a failing finish counts as no attribution',
      request: { keyId: 7, clientIds: ['codex-desktop'], modelsByClient: { 'codex-desktop': 'gpt-x' } },
      answers: { finish_import: refused('no import session') },
      error: english('clientAttributionIncomplete', { recorded: 0, targets: 1 }),
      commands: ['prepare_key_import', 'preview_client_config', 'apply_client_configs', 'finish_import', 'cancel_key_import'],
    },
    {
      name: 'a failing prepare opens no session, so none is cancelled',
      request: { keyId: 7, clientIds: ['codex-desktop'], modelsByClient: { 'codex-desktop': 'gpt-x' } },
      answers: { prepare_key_import: refused('another import is running') },
      error: 'another import is running',
      commands: ['prepare_key_import'],
    },
  ];
  // The failure is said once, by the caller where the import was started: no toast, no hook error.
  it.each(failures)('$name', async ({ request, answers, error, commands: expected }) => {
    const { hook, commands } = start({ ...importAnswers, ...answers });
    let result: Awaited<ReturnType<typeof hook.result.current.runImport>> | undefined;
    await act(async () => {
      result = await hook.result.current.runImport(request);
    });
    expect(result?.ok).toBe(false);
    expect(result?.error).toBe(error);
    expect(commands()).toEqual(expected);
    expect(hook.result.current.importStage).toBe('failed');
    expect(hook.result.current.importMessage).toBe(error);
    expect(hook.result.current.error).toBeNull();
    expect(toasts().filter(([kind]) => kind === 'error')).toEqual([]);
  });

  it('imports into both clients as one batch, Claude with its slots and no model, then detects again', async () => {
    const { calls, hook, commands } = start(importAnswers);
    const slots = { sonnet: 'claude-s', opus: 'claude-o', haiku: 'claude-h', fable: 'claude-f', oneMillionContext: false };
    let result: Awaited<ReturnType<typeof hook.result.current.runImport>> | undefined;
    await act(async () => {
      result = await hook.result.current.runImport({
        keyId: 7,
        clientIds: ['claude-desktop', 'codex-desktop'],
        modelsByClient: { 'codex-desktop': 'gpt-x', 'claude-desktop': 'ignored' },
        claudeDesktopModels: slots,
      });
    });
    expect(result).toMatchObject({ ok: true, stage: 'done', report: { clientIds: ['claude-desktop', 'codex-desktop'] } });
    const previews = calls().filter((call) => call.command === 'preview_client_config').map((call) => call.args.request);
    expect(previews).toEqual([
      { clientId: 'claude-desktop', model: '', keyId: 7, claudeDesktopModels: slots, syncClaudeVsCode: false },
      { clientId: 'codex-desktop', model: 'gpt-x', keyId: 7, claudeDesktopModels: null, syncClaudeVsCode: false },
    ]);
    expect(calls().find((call) => call.command === 'apply_client_configs')?.args).toEqual({
      request: { previewIds: ['p-claude-desktop', 'p-codex-desktop'] },
    });
    await waitFor(() => expect(commands()).toContain('detect_clients'));
    expect(commands()).not.toContain('cancel_key_import');
    expect(hook.result.current.importMessage).toBe(english(clientTexts.done));
  });

  it('counts a client that already held the configuration as configured, and says nothing was changed', async () => {
    const unchanged = ok({ writtenFiles: [], clientIds: ['codex-desktop'], message: 'Nothing to change: the files already hold this configuration.', unchanged: true });
    const { hook, commands } = start({ ...importAnswers, apply_client_configs: unchanged });
    let result: Awaited<ReturnType<typeof hook.result.current.runImport>> | undefined;
    await act(async () => {
      result = await hook.result.current.runImport({ keyId: 7, clientIds: ['codex-desktop'], modelsByClient: { 'codex-desktop': 'gpt-x' } });
    });
    expect(result).toMatchObject({ ok: true, stage: 'done' });
    expect(commands()).toContain('finish_import');
    expect(commands()).not.toContain('cancel_key_import');
    expect(toasts()).toContainEqual(['info', english('clientNothingToChange')]);
    expect(toasts().filter(([kind]) => kind === 'success')).toEqual([]);
  });

  it('answers a second run at once while the first is running', async () => {
    let release: () => void = () => {};
    const held = new Promise<void>((resolve) => (release = resolve));
    const { hook, commands } = start({ ...importAnswers, cancel_key_import: ok(true) });
    const request = { keyId: 7, clientIds: ['codex-desktop'], modelsByClient: { 'codex-desktop': 'gpt-x' } };
    const fetchStub = globalThis.fetch;
    globalThis.fetch = (async (...args: Parameters<typeof fetch>) => {
      await held;
      return fetchStub(...args);
    }) as typeof fetch;
    let first: Promise<unknown> = Promise.resolve();
    let second: unknown;
    await act(async () => {
      first = hook.result.current.runImport(request);
      second = await hook.result.current.runImport(request);
    });
    expect(second).toEqual({ ok: false, report: null, stage: 'failed', error: english('clientImportBusy') });
    release();
    await act(async () => {
      await first;
    });
    expect(commands().filter((command) => command === 'prepare_key_import')).toHaveLength(1);
  });
});

describe('preview and apply', () => {
  it('refuses an incomplete preview answer and keeps the file contents of a complete one', async () => {
    const file = { path: '/h/.codex/config.toml', beforeHash: 'ab', afterHash: 'cd', summary: 'provider=x', oldContent: 'a\n', newContent: 'b\n' };
    const answers = [ok({ id: 'p1', clientId: 'codex-desktop', files: [] }), ok({ id: 'p2', clientId: 'codex-desktop', files: [file] })];
    const { hook } = start({ preview_client_config: () => answers.shift()! });
    let first: unknown;
    let second: unknown;
    await act(async () => {
      first = await hook.result.current.preview('codex-desktop', 'gpt-x', { keyId: 7 });
      second = await hook.result.current.preview('codex-desktop', 'gpt-x', { keyId: 7 });
    });
    expect(first).toBeNull();
    expect(toasts()[0]).toEqual(['error', english('clientPreviewFailed', { error: 'The configuration preview came back incomplete; make the preview again.' })]);
    expect(second).toMatchObject({
      previewId: 'p2',
      files: [{ path: file.path, exists: true, beforeHash: 'ab', afterHash: 'cd', changes: ['provider=x'], oldContent: 'a\n', newContent: 'b\n' }],
    });
  });

  const reports: [string, unknown, string][] = [
    ['the rollback note', { writtenFiles: [], clientIds: [], rollbackNote: 'rolled back: disk full', message: '0 file(s) written.' }, 'rolled back: disk full'],
    ['the message', { writtenFiles: ['/a'], clientIds: [], message: 'nothing for the client' }, 'nothing for the client'],
    ['the fixed text', { writtenFiles: [], clientIds: ['codex-desktop'] }, english('clientNothingWritten')],
  ];
  it.each(reports)('an apply that wrote nothing fails with %s', async (_name, report, text) => {
    const { hook } = start({ apply_client_configs: ok(report) });
    let result: unknown = 'unset';
    await act(async () => {
      result = await hook.result.current.apply(['p1']);
    });
    expect(result).toBeNull();
    expect(hook.result.current.error).toBe(text);
    expect(toasts()).toEqual([['error', text]]);
  });
});

describe('detection and versions', () => {
  it('streams each client into the store, then the final list replaces it', async () => {
    const streamed = { ...codex, path: '/opt/codex' };
    const { hook, commands } = start(
      {
        detect_clients: (args) => {
          FakeEventSource.instances[0].emit('channel', { id: args.onClient, message: streamed }, '1');
          return { status: 200, body: { clients: [claude] }, sequence: 1 };
        },
      },
      [claude],
    );
    // The list was there when it mounted, so nothing was detected until now.
    expect(commands()).toEqual([]);
    const seen: string[][] = [];
    const stop = appStore.subscribe((state) => seen.push(state.clients.map((client) => client.id)));
    await act(async () => {
      await hook.result.current.detect();
    });
    stop();
    expect(seen.some((ids) => ids.includes('codex-desktop'))).toBe(true);
    expect(appStore.getState().clients.map((client) => client.id)).toEqual(['claude-desktop']);
    expect(appStore.getState().loadingClients).toBe(false);
  });

  it('detects and reads versions at once when it mounts with an empty list, laying the versions over the detection and dropping foreign ids', async () => {
    const { commands } = start(
      {
        detect_clients: ok({ clients: [claude] }),
        detect_desktop_version: ok([
          { clientId: 'claude-desktop', name: 'Claude Desktop', installed: true, path: '/opt/claude', current: '1.2.0', latest: '1.3.0', updateAvailable: true },
          { clientId: 'node', name: 'Node', installed: true, current: '22.0.0' },
        ]),
      },
      [],
    );
    await waitFor(() => expect([...commands()].sort()).toEqual(['detect_clients', 'detect_desktop_version']));
    await waitFor(() => expect(appStore.getState().clients[0].version?.current).toBe('1.2.0'));
    expect(appStore.getState().clients.map((client) => client.id)).toEqual(['claude-desktop']);
    expect(appStore.getState().clients[0].path).toBe('/opt/claude');
  });

  it('shows a failed detection and keeps the list it had', async () => {
    const { hook } = start({ detect_clients: refused('scan failed') });
    await act(async () => {
      await hook.result.current.detect();
    });
    expect(appStore.getState().clients.map((client) => client.id)).toEqual(['claude-desktop', 'codex-desktop']);
    expect(toasts()).toEqual([['error', english('clientDetectFailed', { error: 'scan failed' })]]);
  });
});

describe('tool actions and launch', () => {
  it('does not run a plan that cannot execute, and shows its command', async () => {
    const { hook, commands } = start({
      plan_tool_action: ok({ toolId: 'codex-desktop', toolName: 'ChatGPT Desktop', action: 'uninstall', commandPreview: '', canExecute: false }),
    });
    await act(async () => {
      await hook.result.current.planAndRunAction('codex-desktop', 'uninstall');
    });
    expect(commands()).toEqual(['plan_tool_action']);
    expect(toasts()).toEqual([['warning', 'No actions available']]);
  });

  it('reports an opened download page instead of detecting again', async () => {
    const { hook, calls, commands } = start({
      plan_tool_action: ok({ toolId: 'claude-desktop', action: 'install', commandPreview: 'open the download page', canExecute: true }),
      run_tool_action: ok({ toolId: 'claude-desktop', action: 'install', success: true, output: 'opened https://example.test', exitCode: null, cancelled: false }),
    });
    await act(async () => {
      await hook.result.current.planAndRunAction('claude-desktop', 'install');
    });
    expect(calls()[1].args).toEqual({
      request: { toolId: 'claude-desktop', action: 'install', confirm: true, removeConfig: false, removePath: false },
    });
    expect(commands()).not.toContain('detect_clients');
    expect(hook.result.current.lastActionResult?.message).toMatch(/download page is open/);
    expect(toasts()[0][0]).toBe('info');
    expect(hook.result.current.actionProgress).toBeNull();
  });

  interface LaunchCase {
    name: string;
    directory?: string;
    create: boolean;
    planDirectory: string;
    exists?: boolean;
    sent: { workingDirectory: string; createDirectory: boolean };
    inspected: boolean;
  }
  const launches: LaunchCase[] = [
    { name: 'no directory and an empty default', create: false, planDirectory: '', sent: { workingDirectory: '', createDirectory: false }, inspected: false },
    { name: 'the default, trimmed, that exists', create: false, planDirectory: ' /home/u ', exists: true, sent: { workingDirectory: '/home/u', createDirectory: false }, inspected: true },
    { name: 'a given directory that is missing', directory: '/home/u/new', create: false, planDirectory: '/home/u', exists: false, sent: { workingDirectory: '/home/u/new', createDirectory: true }, inspected: true },
  ];
  it.each(launches)('launches with $name', async ({ directory, create, planDirectory, exists, sent, inspected }) => {
    const { hook, calls, commands } = start({
      plan_tool_launch: ok({ toolId: 'codex-desktop', toolName: 'ChatGPT Desktop', executable: '/opt/codex', workingDirectory: planDirectory, installed: true }),
      inspect_working_directory: ok({ exists, isDirectory: exists }),
      launch_tool: ok({ toolId: 'codex-desktop', action: 'launch', success: true }),
    });
    let started: unknown;
    await act(async () => {
      started = await hook.result.current.launchForClient('codex-desktop', directory, create);
    });
    expect(started).toBe(true);
    expect(commands().includes('inspect_working_directory')).toBe(inspected);
    expect(calls().at(-1)).toMatchObject({ command: 'launch_tool', args: { request: { toolId: 'codex-desktop', ...sent } } });
    expect(toasts()).toEqual([['success', 'ChatGPT Desktop was started.']]);
  });

  it('does not launch a client whose program was not found', async () => {
    const { hook, commands } = start({ plan_tool_launch: ok({ toolId: 'codex-desktop', executable: null, installed: false }) });
    let started: unknown;
    await act(async () => {
      started = await hook.result.current.launchForClient('codex-desktop');
    });
    expect(started).toBe(false);
    expect(commands()).toEqual(['plan_tool_launch']);
    expect(toasts()).toEqual([['warning', english('clientCannotLaunch', { name: 'ChatGPT Desktop' })]]);
  });

  it('a launch the program reports failed is the view\'s failure line and an error toast, until the next launch starts', async () => {
    const exited = 'ChatGPT Desktop exited with code 3 right after it started: fatal: cannot start';
    let launches = 0;
    const { hook } = start({
      plan_tool_launch: ok({ toolId: 'codex-desktop', toolName: 'ChatGPT Desktop', executable: '/opt/codex', workingDirectory: '/home/u', installed: true }),
      inspect_working_directory: ok({ exists: true, isDirectory: true }),
      launch_tool: () =>
        ++launches === 1
          ? { status: 400, body: { code: 'toolOperationFailed', message: exited } }
          : ok({ toolId: 'codex-desktop', action: 'launch', success: true }),
    });
    let started: unknown;
    await act(async () => {
      started = await hook.result.current.launchForClient('codex-desktop');
    });
    expect(started).toBe(false);
    expect(hook.result.current.error).toBe(exited);
    expect(toasts()).toEqual([['error', exited]]);
    await act(async () => {
      started = await hook.result.current.launchForClient('codex-desktop');
    });
    expect(started).toBe(true);
    expect(hook.result.current.error).toBeNull();
  });

  it('a failed launch\'s line goes when a later, unrelated action succeeds, and a later failure stays', async () => {
    const exited = 'ChatGPT Desktop exited with code 3 right after it started: fatal: cannot start';
    const refused = 'The installer refused to run';
    let actions = 0;
    const { hook } = start({
      plan_tool_launch: ok({ toolId: 'codex-desktop', toolName: 'ChatGPT Desktop', executable: '/opt/codex', workingDirectory: '/home/u', installed: true }),
      inspect_working_directory: ok({ exists: true, isDirectory: true }),
      launch_tool: { status: 400, body: { code: 'toolOperationFailed', message: exited } },
      plan_tool_action: ok({ toolId: 'claude-desktop', action: 'install', commandPreview: 'open the download page', canExecute: true }),
      run_tool_action: () =>
        ++actions === 1
          ? ok({ toolId: 'claude-desktop', action: 'install', success: true, output: 'opened', exitCode: null, cancelled: false })
          : { status: 400, body: { code: 'toolOperationFailed', message: refused } },
    });
    await act(async () => {
      await hook.result.current.launchForClient('codex-desktop');
    });
    expect(hook.result.current.error).toBe(exited);
    await act(async () => {
      await hook.result.current.planAndRunAction('claude-desktop', 'install');
    });
    expect(hook.result.current.error).toBeNull();

    await act(async () => {
      await hook.result.current.launchForClient('codex-desktop');
    });
    await act(async () => {
      await hook.result.current.planAndRunAction('claude-desktop', 'install');
    });
    // The action's own failure replaced the launch's, and is not the launch's to take back.
    expect(hook.result.current.error).toBe(refused);
  });

  it('shows the progress the event carries and stops listening when unmounted', async () => {
    const { hook, bridge } = start({});
    await waitFor(() => expect(bridge.stream()).toBeDefined());
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 0));
      bridge.stream().emit('tool-action://progress', { toolId: 'codex-desktop', stage: 'downloading' });
    });
    expect(hook.result.current.actionProgress).toBe('downloading');
    await act(async () => {
      bridge.stream().emit('tool-action://progress', { toolId: 'codex-desktop', action: 'install', success: true, cancelled: false });
    });
    expect(hook.result.current.actionProgress).toBe('downloading');
    hook.unmount();
    bridge.stream().emit('tool-action://progress', { message: 'after unmount' });
  });
});

describe('selection', () => {
  it('toggles ids keeping the order of first selection', () => {
    const { hook } = start({});
    act(() => {
      hook.result.current.toggleSelected('codex-desktop');
      hook.result.current.toggleSelected('claude-desktop');
      hook.result.current.toggleSelected('codex-desktop');
      hook.result.current.toggleSelected('codex-desktop');
    });
    expect(hook.result.current.selectedIds).toEqual(['claude-desktop', 'codex-desktop']);
  });
});
