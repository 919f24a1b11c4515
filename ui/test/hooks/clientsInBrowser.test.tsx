// The clients page in a plain browser: the stand-ins answer its commands, the demonstration clients
// come through the same normalisers as the program's, and what would touch the machine is refused
// with a notice instead of a failure.
import { act, renderHook, waitFor } from '@testing-library/react';
import type { ReactNode } from 'react';
import { beforeEach, describe, expect, it } from 'vitest';
import { PreviewRefusal } from '../../src/api/failures';
import * as wrappers from '../../src/api/wrappers';
import { useClients } from '../../src/hooks/useClients';
import { I18nProvider, makeTranslator, type DictionaryKey } from '../../src/i18n';
import { previewFixtures } from '../../src/preview/fixtures';
import { previewTexts } from '../../src/preview/substitutes';
import { appStore } from '../../src/store/appStore';
import { removeBridge } from '../support/bridgeStub';

const english = makeTranslator('en');
const initial = appStore.getState();

function wrapper({ children }: { children: ReactNode }) {
  return <I18nProvider initialLanguage="en">{children}</I18nProvider>;
}

beforeEach(() => {
  removeBridge();
  appStore.setState(initial, true);
});

describe('the clients commands in a plain browser', () => {
  it('detect the demonstration clients, their versions, and a directory of the key’s own group', async () => {
    const clients = await wrappers.detectClients(() => {});
    expect(clients.map((client) => client.id)).toEqual(['codex-desktop', 'claude-desktop']);
    expect(clients[0]).toMatchObject({ configuredKey: previewFixtures.demoKeys[0].maskedKey, configuredKeyId: 12, connectivity: { state: 'healthy' } });
    const versions = await wrappers.detectDesktopVersion();
    expect(versions.map((entry) => [entry.id, entry.version?.current])).toEqual([
      ['codex-desktop', '26.721.3996.0'],
      ['claude-desktop', '1.14271.0'],
    ]);
    await expect(wrappers.listAgentModels(18, 'claude-desktop')).resolves.toMatchObject({ clientId: 'claude-desktop', groupId: 3, models: [] });
  });

  it('preview with the demonstration contents', async () => {
    const preview = await wrappers.previewClientConfig({ clientId: 'codex-desktop', model: 'gpt-5.4' });
    expect(preview.clientId).toBe('codex-desktop');
    expect(preview.files.map((file) => [file.path, file.exists])).toEqual([
      ['C:\\Users\\you\\.codex\\config.toml', true],
      ['C:\\Users\\you\\.codex\\model-catalog.json', false],
    ]);
    expect(preview.files[0].newContent).toContain('base_url');
  });

  const refusals: [string, () => Promise<unknown>, DictionaryKey][] = [
    ['apply', () => wrappers.applyClientConfigs(['p']), previewTexts.applyBlocked],
    ['import', () => wrappers.prepareKeyImport(12), previewTexts.importBlocked],
    ['launch', () => wrappers.launchTool({ toolId: 'codex-desktop' }), previewTexts.launchBlocked],
    ['Codex reset', () => wrappers.resetCodexEnvironment(), previewTexts.codexResetBlocked],
    ['duplicate cleanup', () => wrappers.cleanupDuplicateUserInstall('codex-desktop'), 'clientDuplicateBlocked'],
  ];
  it.each(refusals)('refuse the %s with its notice', async (_name, run, notice) => {
    await expect(run()).rejects.toEqual(new PreviewRefusal(notice));
  });
});

describe('the clients hook in a plain browser', () => {
  it('fills the list from the demonstration and says a refused write as a notice, not a failure', async () => {
    const hook = renderHook(() => useClients(), { wrapper });
    await waitFor(() => expect(hook.result.current.clients.map((client) => client.version?.current)).toEqual(['26.721.3996.0', '1.14271.0']));
    let applied: unknown = 'unset';
    let launched: unknown = 'unset';
    let imported: Awaited<ReturnType<typeof hook.result.current.runImport>> | undefined;
    // Each refusal is told as a notice; the next one's takes its place.
    const told = () => appStore.getState().toasts.map((toast) => [toast.kind, toast.message]);
    await act(async () => {
      applied = await hook.result.current.apply(['p'], () => {
        throw new Error('a refusal is no failure');
      });
    });
    expect(told()).toEqual([['info', english(previewTexts.applyBlocked)]]);
    await act(async () => {
      launched = await hook.result.current.launchForClient('codex-desktop');
    });
    expect(told()).toEqual([['info', english(previewTexts.launchBlocked)]]);
    await act(async () => {
      imported = await hook.result.current.runImport({ keyId: 12, clientIds: ['codex-desktop'], modelsByClient: { 'codex-desktop': 'gpt-5.4' } });
    });
    expect(applied).toBeNull();
    expect(launched).toBe(false);
    expect(imported).toEqual({ ok: false, report: null, stage: 'failed', error: english(previewTexts.importBlocked) });
    expect(hook.result.current.importMessage).toBe(english(previewTexts.importBlocked));
    expect(hook.result.current.error).toBeNull();
    expect(told()).toEqual([['info', english(previewTexts.importBlocked)]]);
  });
});
