import { describe, expect, it } from 'vitest';
import {
  checkPreview,
  keepKnownVersion,
  mapActionPlan,
  mapActionResult,
  mapLaunchPlan,
  mapModelList,
  mergeDesktopVersion,
  normalizeClientId,
  normalizeDesktopVersion,
  normalizeDetectedClient,
  normalizeKeyRecord,
} from '../../src/api/normalizers';
import type { ClientRecord } from '../../src/api/types';

describe('normalizeKeyRecord', () => {
  it.each([
    ['no name', { id: 12 }, { name: 'API Key #12', status: 'active', usable: true }],
    ['usable absent, status disabled', { id: 1, status: 'disabled' }, { status: 'disabled', usable: false }],
    ['status absent, usable false', { id: 1, usable: false }, { status: 'inactive', usable: false }],
    ['usable true but status disabled', { id: 1, usable: true, status: 'disabled' }, { usable: false }],
    ['numbers given as texts', { id: '5', quota: '10.5', quotaUsed: null }, { id: 5, quota: 10.5, quotaUsed: 0 }],
    ['null members take defaults', { id: 2, groupName: null, ipWhitelist: null }, { groupName: '', ipWhitelist: [] }],
  ])('%s', (_name, reply, expected) => {
    expect(normalizeKeyRecord(reply)).toMatchObject(expected);
  });

  it('carries no other member of the reply, the full key least of all', () => {
    const record = normalizeKeyRecord({ id: 1, key: 'sk-full', description: 'd', rateMultiplier: 2 }) as unknown as Record<string, unknown>;
    expect(record.key).toBeUndefined();
    expect(record.description).toBeUndefined();
    expect(record.rateMultiplier).toBeUndefined();
  });
});

describe('normalizeClientId', () => {
  it.each([
    ['  ChatGPT-Desktop ', '', { id: 'codex-desktop', name: 'ChatGPT Desktop' }],
    ['anything', 'Codex Desktop', { id: 'codex-desktop', name: 'ChatGPT Desktop' }],
    ['choix-desktop', null, { id: 'codex-desktop', name: 'ChatGPT Desktop' }],
    ['Claude-Desktop', 'x', { id: 'claude-desktop', name: 'Claude Desktop' }],
    ['node', '  ', { id: 'node', name: 'node' }],
    [' other ', ' Other App ', { id: ' other ', name: 'Other App' }],
    [undefined, undefined, { id: '', name: '' }],
  ])('%j with name %j', (id, name, expected) => {
    expect(normalizeClientId(id, name)).toEqual(expected);
  });
});

describe('client records', () => {
  it('normalizeDetectedClient keeps the latest version only when it is known', () => {
    expect(normalizeDetectedClient({ id: 'codex-desktop', latestVersion: '2.0', extra: 1 })).toMatchObject({
      id: 'codex-desktop',
      name: 'ChatGPT Desktop',
      version: { latest: '2.0', updateAvailable: false },
      configuredKey: null,
      connectivity: null,
    });
    expect(normalizeDetectedClient({ id: 'codex-desktop', latestVersion: '' }).version).toBeUndefined();
  });

  const configuredMembers: [string, Record<string, unknown>, Partial<ClientRecord>][] = [
    [
      'the detection answer as the program sends it',
      { configuredKey: 'sk-****7', configuredKeyId: 7, model: 'gpt-x', claudeDesktopModels: { sonnet: 's', opus1m: 'o', oneMillionContext: true, other: 1 }, connectivity: { state: 'untested', baseUrl: 'https://gw.example/v1' } },
      { configuredKey: 'sk-****7', configuredKeyId: 7, model: 'gpt-x', claudeDesktopModels: { sonnet: 's', opus1m: 'o', oneMillionContext: true }, connectivity: { state: 'untested', baseUrl: 'https://gw.example/v1' } },
    ],
    [
      'members of the wrong kind read as absent',
      { configuredKey: 12, configuredKeyId: 'x', model: { id: 'm' }, claudeDesktopModels: 'sonnet', connectivity: 'healthy' },
      { configuredKey: null, configuredKeyId: null, model: null, claudeDesktopModels: null, connectivity: null },
    ],
    [
      'a key id as text is read, an empty address is left out',
      { configuredKeyId: '9', connectivity: { baseUrl: '' } },
      { configuredKeyId: 9, connectivity: { state: '' } },
    ],
    ['a key id of 0 is none', { configuredKeyId: 0 }, { configuredKeyId: null }],
    [
      'the address in use and whether it is the relay',
      { configured: true, configuredBaseUrl: 'https://api.elsewhere.example/v1', configuredForRelay: false },
      { configuredBaseUrl: 'https://api.elsewhere.example/v1', configuredForRelay: false },
    ],
    ['an address of the wrong kind, or empty, is none', { configuredBaseUrl: 5, configuredForRelay: 'no' }, { configuredBaseUrl: null, configuredForRelay: undefined }],
  ];
  it('normalizeDetectedClient keeps the texts of what detection could not read, and nothing else', () => {
    const unreadable = '~/.codex/config.toml is not a regular file';
    expect(normalizeDetectedClient({ id: 'codex-desktop', warnings: [unreadable, 7, ' ', null] }).warnings).toEqual([unreadable]);
    expect(normalizeDetectedClient({ id: 'codex-desktop', warnings: [] }).warnings).toBeUndefined();
    expect(normalizeDetectedClient({ id: 'codex-desktop', warnings: unreadable }).warnings).toBeUndefined();
  });

  it.each(configuredMembers)('normalizeDetectedClient types the configured members: %s', (_name, members, expected) => {
    const client = normalizeDetectedClient({ id: 'claude-desktop', ...members });
    expect(client).toMatchObject(expected);
    expect(client.connectivity).toEqual(expected.connectivity ?? null);
  });

  it.each([
    [{ clientId: 'node', name: '' }, { id: 'node', configGroup: 'node', canImport: false }],
    [{ clientId: 'codex-desktop', current: '1.0', latest: null }, { configGroup: 'codex', canImport: true, version: { current: '1.0', updateAvailable: false } }],
    [{ clientId: 'claude-desktop', path: null, updateAvailable: true }, { configGroup: 'claude', path: '', configured: false, version: { updateAvailable: true } }],
  ])('normalizeDesktopVersion %j', (entry, expected) => {
    expect(normalizeDesktopVersion(entry)).toMatchObject(expected);
  });

  const stored: ClientRecord = { id: 'codex-desktop', name: 'n', installed: true, path: 'P', version: { current: '1.2', updateAvailable: false } };

  it.each([
    ['same path, no current version: keeps 1.2', { ...stored, version: undefined }, '1.2'],
    ['other path: takes the new record', { ...stored, path: 'Q', version: undefined }, undefined],
    ['no path on the new record: keeps 1.2', { ...stored, path: '', version: { updateAvailable: false } }, '1.2'],
    ['not installed: takes the new record', { ...stored, installed: false, version: undefined }, undefined],
    ['new current version wins', { ...stored, version: { current: '2.0', updateAvailable: false } }, '2.0'],
  ])('keepKnownVersion: %s', (_name, incoming, expected) => {
    expect(keepKnownVersion(stored, incoming as ClientRecord).version?.current).toBe(expected);
  });

  it('mergeDesktopVersion joins installation, path and version', () => {
    const entry = normalizeDesktopVersion({ clientId: 'codex-desktop', installed: false, path: '', current: null });
    expect(mergeDesktopVersion(null, entry)).toBe(entry);
    expect(mergeDesktopVersion(stored, entry)).toMatchObject({ installed: true, path: 'P', version: { current: '1.2' } });
    const newer = normalizeDesktopVersion({ clientId: 'codex-desktop', installed: true, path: 'R', current: '3.0' });
    expect(mergeDesktopVersion(stored, newer)).toMatchObject({ path: 'R', version: { current: '3.0' } });
  });
});

describe('mapped replies', () => {
  it('mapModelList takes model, else slug, and drops empty ids', () => {
    expect(mapModelList([{ model: 'a', ownedBy: 'o' }, { slug: 'b' }, { ownedBy: 'x' }])).toEqual([
      { id: 'a', ownedBy: 'o' },
      { id: 'b', ownedBy: '' },
    ]);
    expect(mapModelList(null)).toEqual([]);
  });

  it('checkPreview maps files and refuses incomplete replies', () => {
    const reply = {
      id: 'p1',
      clientId: 'c',
      expiresAt: 't',
      files: [
        { path: 'f', beforeHash: null, summary: '' },
        { path: 'g', beforeHash: 'h', summary: 's', notes: ['madePrivate', 3] },
      ],
    };
    expect(checkPreview(reply, 'c').files).toEqual([
      { path: 'f', exists: false, beforeHash: '', changes: [] },
      { path: 'g', exists: true, beforeHash: 'h', changes: ['s'], notes: ['madePrivate'] },
    ]);
    for (const bad of [{ ...reply, id: '' }, { ...reply, clientId: 'd' }, { ...reply, files: [] }, null]) {
      expect(() => checkPreview(bad, 'c')).toThrow('配置预览返回不完整，请重新生成预览。');
    }
  });

  it('mapLaunchPlan and mapActionPlan fill their defaults', () => {
    expect(mapLaunchPlan({ toolId: 'codex-desktop', installed: true }, 'codex-desktop')).toEqual({
      toolId: 'codex-desktop',
      toolName: 'ChatGPT Desktop',
      command: 'codex-desktop',
      cli: false,
      canLaunch: true,
      defaultWorkingDirectory: '',
      pathSeparator: '\\',
      executable: null,
    });
    expect(mapActionPlan({ commandPreview: 'open', warnings: [1] }, 'claude-desktop', 'install')).toMatchObject({
      toolId: 'claude-desktop',
      toolName: 'Claude Desktop',
      action: 'install',
      command: 'open',
      canExecute: true,
      requiresNodeInstall: false,
      externalUrl: null,
      warnings: ['1'],
    });
  });

  it('mapActionResult explains an action without output', () => {
    expect(mapActionResult({ success: true, toolId: 'codex-desktop', action: 'update', output: '' }).message).toBe(
      'codex-desktop update completed.',
    );
  });
});
