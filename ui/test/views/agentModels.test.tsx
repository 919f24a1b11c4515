import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { AgentModelDirectory, AgentModelDirectoryItem } from '../../src/api/types';
import { appStore } from '../../src/store/appStore';
import { I18nProvider } from '../../src/i18n';
import {
  areClaudeDesktopSlotsComplete,
  buildClaudeDesktopModels,
  canOfferOneMillionContext,
  fillClaudeDesktopSlots,
  isClaudeSlotEditable,
  isSelectableAgentModel,
  keepOrDefaultModel,
  newestSelectableModel,
  sortAgentModels,
} from '../../src/views/agents/agentModelRules';
import { AgentModelSelect } from '../../src/views/agents/AgentModelSelect';
import { ConnectionTestPanel } from '../../src/views/agents/ConnectionTestPanel';
import { LocalBridgeNotice } from '../../src/views/agents/LocalBridgeNotice';
import { installBridge, removeBridge } from '../support/bridgeStub';

const entry = (modelId: string, fields: Partial<AgentModelDirectoryItem> = {}): AgentModelDirectoryItem => ({
  modelId,
  displayName: '',
  releaseDate: '',
  supportedProtocols: [],
  capabilities: {},
  capabilitySources: {},
  metadataSource: 'catalog',
  configurationProtocol: '',
  claudeDesktopSlot: '',
  maxOutputTokens: null,
  configurable: true,
  reasons: [],
  recommended: false,
  ...fields,
});
const fallback = (modelId: string, protocol: string) =>
  entry(modelId, {
    metadataSource: 'varnel_key_visible_unverified',
    configurationProtocol: protocol,
    capabilities: { text_generation: 'unknown', tool_calling: 'unknown' },
  });
const codexModel = (modelId: string, releaseDate: string, tools = 'supported') =>
  entry(modelId, { releaseDate, supportedProtocols: ['openai_responses'], capabilities: { tool_calling: tools } });
const claudeModel = (modelId: string, releaseDate: string, oneMillion = false) =>
  entry(modelId, { releaseDate, supportedProtocols: ['anthropic_messages'], capabilities: oneMillion ? { context_1m: 'supported' } : {} });
const directory = (clientId: string, models: AgentModelDirectoryItem[], fields: Partial<AgentModelDirectory> = {}): AgentModelDirectory => ({
  clientId,
  groupId: 2,
  models,
  missingClaudeDesktopSlots: [],
  ...fields,
});
const ids = (entries: AgentModelDirectoryItem[]) => entries.map((item) => item.modelId);

describe('display order', () => {
  it.each([
    ['dated newest first, then the undated', [entry('a', { releaseDate: '2025-05-01' }), entry('u', { recommended: true }), entry('b', { releaseDate: '2025-06-01' })], ['b', 'a', 'u']],
    ['undated: recommended first', [entry('x'), entry('y', { recommended: true })], ['y', 'x']],
    ['undated, none recommended: by id', [entry('m2'), entry('m10'), entry('m1')], ['m1', 'm10', 'm2']],
    ['a date that does not parse counts as none', [entry('soon', { releaseDate: 'soon' }), entry('dated', { releaseDate: '2024-01-01' })], ['dated', 'soon']],
  ])('%s', (_name, entries, expected) => {
    expect(ids(sortAgentModels(entries))).toEqual(expected);
  });
});

describe('Codex model choice', () => {
  const codex = directory('codex-desktop', [
    codexModel('old', '2025-01-01'),
    codexModel('new', '2025-06-01'),
    codexModel('no-tools', '2025-09-01', 'unknown'),
    fallback('visible', 'openai_responses'),
    codexModel('locked', '2025-10-01'),
  ]);
  codex.models[4].configurable = false;

  it.each([
    ['confirmed with tools', 'new', true],
    ['tools unknown', 'no-tools', false],
    ['a key-visible fallback', 'visible', true],
    ['not configurable', 'locked', false],
  ])('an entry %s is selectable: %s', (_name, id, expected) => {
    expect(isSelectableAgentModel('codex-desktop', codex.models.find((item) => item.modelId === id)!)).toBe(expected);
  });

  it('the default is the newest confirmed model, never a fallback; a foreign directory gives none', () => {
    expect(newestSelectableModel('codex-desktop', codex)).toBe('new');
    expect(newestSelectableModel('codex-desktop', directory('codex-desktop', [fallback('visible', 'openai_responses')]))).toBe('');
    expect(newestSelectableModel('claude-desktop', codex)).toBe('');
    expect(keepOrDefaultModel('codex-desktop', codex, 'visible')).toBe('visible');
    expect(keepOrDefaultModel('codex-desktop', codex, 'no-tools')).toBe('new');
    expect(isSelectableAgentModel('claude-desktop', codex.models[1])).toBe(false);
  });
});

describe('Claude Desktop slots', () => {
  const models = [claudeModel('sonnet-4', '2025-05-01', true), claudeModel('opus-4', '2025-06-01'), claudeModel('haiku-4', '2025-04-01'), claudeModel('gone-later', '2024-01-01')];
  const assignment = { sonnet: 'sonnet-4', opus: 'opus-4', haiku: 'haiku-4', fable: 'haiku-4', sonnet1m: 'sonnet-4', opus1m: 'opus-4' };
  const plain = directory('claude-desktop', models, { claudeDesktopModels: assignment });
  const bridged = directory('claude-desktop', models, {
    claudeDesktopModels: assignment,
    localBridge: { protocol: 'openai_responses', running: false, port: null, notice: null },
  });
  const missing = directory('claude-desktop', models, { claudeDesktopModels: { sonnet: 'sonnet-4', opus: 'opus-4', haiku: 'haiku-4' }, missingClaudeDesktopSlots: ['fable'] });

  it('without a bridge or missing slots the directory alone completes the slots and may offer 1M', () => {
    expect(areClaudeDesktopSlotsComplete(plain)).toBe(true);
    expect(areClaudeDesktopSlotsComplete(plain, {})).toBe(true);
    expect(isClaudeSlotEditable(plain, 'sonnet')).toBe(false);
    expect(canOfferOneMillionContext(plain)).toBe(true);
  });

  it('a missing slot must be chosen; 1M is then not offered', () => {
    expect(isClaudeSlotEditable(missing, 'fable')).toBe(true);
    expect(areClaudeDesktopSlotsComplete(missing, {})).toBe(false);
    expect(areClaudeDesktopSlotsComplete(missing, { fable: 'opus-4' })).toBe(true);
    expect(canOfferOneMillionContext(missing)).toBe(false);
  });

  it('with a bridge every slot comes from the selection, 1M never', () => {
    expect(areClaudeDesktopSlotsComplete(bridged, {})).toBe(false);
    expect(areClaudeDesktopSlotsComplete(bridged, { sonnet: 'opus-4', opus: 'opus-4', haiku: 'opus-4', fable: 'opus-4' })).toBe(true);
    expect(canOfferOneMillionContext(bridged)).toBe(false);
    expect(buildClaudeDesktopModels(bridged, true, { sonnet: 'opus-4', opus: 'nope', haiku1m: 'sonnet-4' })).toEqual({ oneMillionContext: false, sonnet: 'opus-4' });
  });

  it('filling refills a vanished model from the directory, else the newest choice, and turns 1M off', () => {
    expect(fillClaudeDesktopSlots(plain, { sonnet: 'vanished', opus: 'haiku-4', oneMillionContext: true })).toEqual({
      sonnet: 'sonnet-4',
      opus: 'haiku-4',
      haiku: 'haiku-4',
      fable: 'haiku-4',
      oneMillionContext: false,
    });
    expect(fillClaudeDesktopSlots(bridged, { sonnet: 'vanished' })).toMatchObject({ sonnet: 'opus-4', opus: 'opus-4', haiku: 'opus-4', fable: 'opus-4' });
  });

  it('the request keeps only 1M variants that name 1M models, and 1M only when wanted and offered', () => {
    expect(buildClaudeDesktopModels(plain, true, { haiku: 'opus-4' })).toEqual({ ...assignment, opus1m: undefined, haiku: 'opus-4', oneMillionContext: true });
    expect(buildClaudeDesktopModels(plain, false)).toMatchObject({ oneMillionContext: false, sonnet1m: 'sonnet-4' });
    expect(buildClaudeDesktopModels(directory('codex-desktop', models), true)).toEqual({ oneMillionContext: false });
  });
});

describe('components', () => {
  const codex = directory('codex-desktop', [codexModel('gpt-x', '2025-06-01'), codexModel('gpt-y', '2025-07-01')]);
  beforeEach(() => appStore.setState({ toasts: [] }));
  afterEach(() => {
    removeBridge();
    vi.useRealTimers();
  });
  const inEnglish = (children: React.ReactNode) => <I18nProvider initialLanguage="en">{children}</I18nProvider>;

  it('the connection test asks first, shows the result, and drops the answer of a test whose model changed', async () => {
    let answer: (() => void) | null = null;
    const bridge = installBridge({ test_agent_connection: { status: 200, body: { model: 'gpt-x', protocol: 'responses', status: 200, elapsedMs: 812 } } });
    const realFetch = globalThis.fetch;
    let hold = false;
    vi.stubGlobal('fetch', async (input: RequestInfo | URL, init?: RequestInit) => {
      if (hold) await new Promise<void>((resolve) => (answer = resolve));
      return realFetch(input, init);
    });
    const { rerender } = render(inEnglish(<ConnectionTestPanel clientId="codex-desktop" keyId={3} model=" gpt-x " directory={codex} />));
    expect(screen.getByTestId('connection-test-button')).toBeDisabled();
    rerender(inEnglish(<ConnectionTestPanel clientId="codex-desktop" keyId={3} model="gpt-x" directory={codex} />));
    fireEvent.click(screen.getByTestId('connection-test-button'));
    expect(bridge.calls).toEqual([]);
    fireEvent.click(screen.getByTestId('connection-test-dialog-confirm'));
    expect(await screen.findByTestId('connection-test-result')).toHaveTextContent('Connected · responses · HTTP 200 · 812 ms');
    expect(bridge.calls.map((call) => call.args)).toEqual([{ keyId: 3, clientId: 'codex-desktop', model: 'gpt-x' }]);

    hold = true;
    fireEvent.click(screen.getByTestId('connection-test-button'));
    fireEvent.click(screen.getByTestId('connection-test-dialog-confirm'));
    await waitFor(() => expect(answer).not.toBeNull());
    rerender(inEnglish(<ConnectionTestPanel clientId="codex-desktop" keyId={3} model="gpt-y" directory={codex} />));
    await act(async () => answer!());
    await act(async () => new Promise((resolve) => setTimeout(resolve, 20)));
    expect(screen.queryByTestId('connection-test-result')).toBeNull();
    expect(screen.queryByTestId('connection-test-error')).toBeNull();
    expect(screen.getByTestId('connection-test-button')).not.toBeDisabled();
  });

  it('names the tested protocol as the preview does, and keeps the result through a preview until the key or model changes', async () => {
    installBridge({ test_agent_connection: { status: 200, body: { model: 'gpt-x', protocol: 'openai_responses', status: 200, elapsedMs: 90 } } });
    const panel = (fields: { keyId?: number; model?: string; disabled?: boolean; directory?: typeof codex }) => (
      <ConnectionTestPanel clientId="codex-desktop" keyId={fields.keyId ?? 3} model={fields.model ?? 'gpt-x'} directory={fields.directory ?? codex} disabled={fields.disabled} />
    );
    const { rerender } = render(inEnglish(panel({})));
    fireEvent.click(screen.getByTestId('connection-test-button'));
    fireEvent.click(screen.getByTestId('connection-test-dialog-confirm'));
    expect(await screen.findByTestId('connection-test-result')).toHaveTextContent('Connected · OpenAI Responses · HTTP 200 · 90 ms');
    // A preview: the dialog is busy for a while and the directory is read again, the same.
    rerender(inEnglish(panel({ disabled: true, directory: { ...codex } })));
    rerender(inEnglish(panel({ directory: { ...codex } })));
    expect(screen.getByTestId('connection-test-result')).toHaveTextContent('OpenAI Responses');
    rerender(inEnglish(panel({ keyId: 4, directory: { ...codex } })));
    expect(screen.queryByTestId('connection-test-result')).toBeNull();
  });

  it('in preview mode the connection test sends nothing and points to the desktop program', () => {
    render(inEnglish(<ConnectionTestPanel clientId="codex-desktop" keyId={3} model="gpt-x" directory={codex} />));
    fireEvent.click(screen.getByTestId('connection-test-button'));
    fireEvent.click(screen.getByTestId('connection-test-dialog-confirm'));
    expect(appStore.getState().toasts.map((toast) => toast.message)).toEqual(['Run a connection test in the VarnelAI desktop client.']);
  });

  it('the bridge notice asks for the status at once and every 15 s, and shows a restore problem', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    let running = false;
    const bridge = installBridge({ get_local_bridge_status: () => ({ status: 200, body: { running, port: 1, routeCount: 1, error: running ? 'route restore failed' : null } }) });
    const bridged = directory('claude-desktop', [], { localBridge: { protocol: 'openai_responses', running: false, port: null, notice: null } });
    const { unmount } = render(inEnglish(<LocalBridgeNotice directory={bridged} />));
    await waitFor(() => expect(screen.getByTestId('local-bridge-notice')).toHaveTextContent('Local conversion · Responses · Starts when applied'));
    running = true;
    await act(async () => void (await vi.advanceTimersByTimeAsync(15_000)));
    await waitFor(() => expect(screen.getByTestId('local-bridge-notice')).toHaveTextContent('Service running'));
    expect(screen.getByTestId('local-bridge-notice')).toHaveTextContent('route restore failed');
    unmount();
    const asked = bridge.calls.length;
    await act(async () => void (await vi.advanceTimersByTimeAsync(60_000)));
    expect(bridge.calls.length).toBe(asked);
  });

  it('one model for all slots fills all four and turns 1M off', () => {
    const onChange = vi.fn();
    const bridged = directory('claude-desktop', [claudeModel('m1', '2025-01-01')], { localBridge: { protocol: 'anthropic_messages', running: true, port: 1, notice: null } });
    render(inEnglish(<AgentModelSelect directory={bridged} value={{ oneMillionContext: true }} onChange={onChange} />));
    expect(screen.getByTestId('agent-model-all')).toHaveTextContent('m1 · 2025-01-01');
    fireEvent.change(screen.getByTestId('agent-model-all'), { target: { value: 'm1' } });
    expect(onChange).toHaveBeenCalledWith({ sonnet: 'm1', opus: 'm1', haiku: 'm1', fable: 'm1', oneMillionContext: false });
  });
});
