// Detection lives in the store: what one view detects, or fails to, every view reading the clients
// sees, and a failed detection or version scan leaves the list it had.
import { act, renderHook, waitFor } from '@testing-library/react';
import type { ReactNode } from 'react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { ClientRecord } from '../../src/api/types';
import { useClients } from '../../src/hooks/useClients';
import { useClientDetection } from '../../src/hooks/clients/useClientDetection';
import { I18nProvider } from '../../src/i18n';
import { appStore } from '../../src/store/appStore';
import { installBridge, removeBridge, type Answer, type AnswerRecord } from '../support/bridgeStub';

const initial = appStore.getState();
const claude: ClientRecord = { id: 'claude-desktop', name: 'Claude Desktop', installed: true, configured: false };
const codex: ClientRecord = { id: 'codex-desktop', name: 'ChatGPT Desktop', installed: true, configured: false };
const ok = (body: unknown) => ({ status: 200, body });
const refused = (message: string) => ({ status: 400, body: { code: 'configurationError', message } });

function wrapper({ children }: { children: ReactNode }) {
  return <I18nProvider initialLanguage="en">{children}</I18nProvider>;
}

/** Two views at once: one that detects, and another that only reads the clients and its failure line. */
function twoViews(answers: Record<string, Answer>, stored: ClientRecord[] = [claude]) {
  appStore.setState({ clients: stored });
  const bridge = installBridge(answers);
  const detecting = renderHook(() => useClientDetection(), { wrapper });
  const reading = renderHook(() => useClients(), { wrapper });
  return { bridge, detecting, reading };
}

beforeEach(() => appStore.setState(initial, true));
afterEach(removeBridge);

describe('detection shared through the store', () => {
  it('the clients one view detects reach the other, with the running flag while it runs', async () => {
    let release: () => void = () => {};
    const held = new Promise<void>((resolve) => (release = resolve));
    const { detecting, reading } = twoViews({
      detect_clients: async () => {
        await held;
        return ok({ clients: [claude, { ...codex, configuredKey: 'sk-****7', configuredKeyId: 7, model: 'gpt-x' }] });
      },
    });
    let run: Promise<void> = Promise.resolve();
    act(() => {
      run = detecting.result.current.detect();
    });
    expect(reading.result.current.loading).toBe(true);
    release();
    await act(async () => {
      await run;
    });
    expect(reading.result.current.loading).toBe(false);
    expect(reading.result.current.clients.map((client) => client.id)).toEqual(['claude-desktop', 'codex-desktop']);
    expect(reading.result.current.clients[1]).toMatchObject({ configuredKey: 'sk-****7', configuredKeyId: 7, model: 'gpt-x' });
  });

  it('a failed detection keeps the list, shows on every failure line, and the next detection clears it', async () => {
    const answers: AnswerRecord[] = [refused('scan failed'), ok({ clients: [claude, codex] })];
    const { detecting, reading } = twoViews({ detect_clients: () => answers.shift()! });
    await act(async () => {
      await detecting.result.current.detect();
    });
    expect(appStore.getState().clients.map((client) => client.id)).toEqual(['claude-desktop']);
    expect(reading.result.current.error).toBe('scan failed');
    await act(async () => {
      await detecting.result.current.detect();
    });
    expect(reading.result.current.error).toBeNull();
    expect(reading.result.current.clients).toHaveLength(2);
  });

  it('a failed version scan keeps the versions read before and says why', async () => {
    const known: ClientRecord = { ...claude, path: '/opt/claude', version: { current: '1.2.0', updateAvailable: false } };
    const { detecting, reading } = twoViews({ detect_desktop_version: refused('version scan failed') }, [known]);
    await act(async () => {
      await detecting.result.current.detectVersions();
    });
    expect(appStore.getState().clients).toEqual([known]);
    expect(reading.result.current.error).toBe('version scan failed');
  });

  it('a starting detection clears the failure an operation put on the line', async () => {
    const { detecting, reading } = twoViews({
      plan_tool_launch: refused('no launcher'),
      detect_clients: ok({ clients: [claude] }),
    });
    await act(async () => {
      await reading.result.current.planForLaunch('claude-desktop');
    });
    expect(reading.result.current.error).toBe('no launcher');
    await act(async () => {
      await detecting.result.current.detect();
    });
    await waitFor(() => expect(reading.result.current.error).toBeNull());
  });

  it('a version scan that fails after an operation shows its own failure, which no toast says', async () => {
    const { detecting, reading } = twoViews({
      plan_tool_launch: refused('no launcher'),
      detect_desktop_version: refused('version scan failed'),
    });
    await act(async () => {
      await reading.result.current.planForLaunch('claude-desktop');
    });
    expect(reading.result.current.error).toBe('no launcher');
    await act(async () => {
      await detecting.result.current.detectVersions();
    });
    expect(reading.result.current.error).toBe('version scan failed');
    expect(appStore.getState().toasts).toEqual([]);
  });

  it('a version scan that fails again with the same text shows again over a failure reported between', async () => {
    const { detecting, reading } = twoViews({
      plan_tool_launch: refused('no launcher'),
      detect_desktop_version: refused('version scan failed'),
    });
    const scan = () =>
      act(async () => {
        await detecting.result.current.detectVersions();
      });
    await scan();
    expect(reading.result.current.error).toBe('version scan failed');
    await act(async () => {
      await reading.result.current.planForLaunch('claude-desktop');
    });
    expect(reading.result.current.error).toBe('no launcher');
    await scan();
    expect(reading.result.current.error).toBe('version scan failed');
  });

  it('an import that starts clears a detection failure from the line, as it clears its own', async () => {
    const { detecting, reading } = twoViews({ detect_clients: refused('scan failed') });
    await act(async () => {
      await detecting.result.current.detect();
    });
    expect(reading.result.current.error).toBe('scan failed');
    await act(async () => {
      await reading.result.current.runImport({ keyId: 0, clientIds: [] });
    });
    expect(reading.result.current.importStage).toBe('failed');
    expect(reading.result.current.error).toBeNull();
  });
});
