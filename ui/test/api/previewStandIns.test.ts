import { afterEach, describe, expect, it } from 'vitest';
import { CommandFailure } from '../../src/api/invoke';
import { downloadAndInstallUpdate } from '../../src/api/shell';
import * as wrappers from '../../src/api/wrappers';
import { purchasePageUrl } from '../../src/store/endpointsStore';
import { percentAfter } from '../../src/hooks/useUpdater';
import { previewKeys } from '../../src/preview/substitutes';
import { installBridge, removeBridge } from '../support/bridgeStub';
import { plainKeyRequest } from '../support/keyRequests';

afterEach(removeBridge);

describe('commands in a plain browser', () => {
  it('answer from the preview stand-ins without reaching a program', async () => {
    removeBridge();
    await expect(wrappers.cancelKeyImport()).resolves.toBe(false);
    await expect(wrappers.cancelToolAction('codex-desktop')).resolves.toBe(false);
    await expect(wrappers.focusMainWindow()).resolves.toBeUndefined();
    await expect(wrappers.getEmbeddedPurchaseUrl('dark', 'en')).resolves.toBe(purchasePageUrl());
    await expect(wrappers.syncKeys()).resolves.toEqual({ keys: previewKeys() });
  });

  it('fail as before where no stand-in exists', async () => {
    removeBridge();
    await expect(wrappers.testAgentConnection(3, 'codex-desktop', 'gpt-5.4')).rejects.toBeInstanceOf(CommandFailure);
  });

  it('reach the program, not the stand-ins, inside the desktop program', async () => {
    const { calls } = installBridge({ cancel_key_import: { status: 200, body: true } });
    await expect(wrappers.cancelKeyImport()).resolves.toBe(true);
    expect(calls.map((call) => call.command)).toEqual(['cancel_key_import']);
  });
});

describe('the demonstration in a plain browser', () => {
  const listed = async () => (await wrappers.syncKeys()).keys.map((key) => [key.id, key.name, key.groupName]);

  it('keeps the keys the user creates, edits and deletes for the next read', async () => {
    removeBridge();
    await wrappers.createApiKey(plainKeyRequest('Scratch', 2));
    expect(await listed()).toEqual([
      [19, 'Scratch', 'Codex'],
      [12, 'Daily development', 'Codex'],
      [18, 'Experiments', 'Claude Max (CC only)'],
    ]);
    await wrappers.updateApiKey({ ...plainKeyRequest('Renamed', 3), id: 19 });
    await wrappers.deleteApiKey(12);
    expect(await listed()).toEqual([
      [19, 'Renamed', 'Claude Max (CC only)'],
      [18, 'Experiments', 'Claude Max (CC only)'],
    ]);
    await expect(wrappers.copyApiKey(18, false)).resolves.toBe('sk-varnel-preview-18');
  });

  it('reads a model directory in the group the key has now, so a made or moved key is not foreign', async () => {
    removeBridge();
    await wrappers.createApiKey(plainKeyRequest('Directory', 2));
    const made = (await wrappers.syncKeys()).keys.find((key) => key.name === 'Directory')!;
    await expect(wrappers.listAgentModels(made.id, 'codex-desktop')).resolves.toMatchObject({ clientId: 'codex-desktop', groupId: 2 });
    await wrappers.updateApiKey({ ...plainKeyRequest('Directory', 3), id: made.id });
    await expect(wrappers.listAgentModels(made.id, 'codex-desktop')).resolves.toMatchObject({ groupId: 3 });
  });

  it('installs an update in the steps the page shows, ending at 100', async () => {
    removeBridge();
    // The percent each burst of events leaves on screen; the bursts come a step's wait apart.
    const shown: { percent: number; at: number }[] = [];
    let percent = 0;
    await downloadAndInstallUpdate((event) => {
      percent = percentAfter(percent, event);
      const last = shown.at(-1);
      if (last && performance.now() - last.at < 100) last.percent = percent;
      else shown.push({ percent, at: performance.now() });
    });
    expect(shown.map((step) => step.percent)).toEqual([0, 10, 35, 60, 85, 100]);
  });

  it('signs in on the demonstration session and keeps a chosen secret store', async () => {
    removeBridge();
    await expect(wrappers.restoreSession()).resolves.toMatchObject({ user: { email: 'demo@varnel.example', balance: 128.4 } });
    await expect(wrappers.refreshSessionUser()).resolves.toEqual({});
    await expect(wrappers.updateSecureStorageMode('local')).resolves.toMatchObject({ mode: 'local', cleanupWarning: null });
    await expect(wrappers.loadSecureStorageSettings()).resolves.toEqual({ mode: 'local', systemStoreAvailable: true });
  });
});
