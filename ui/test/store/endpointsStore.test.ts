import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import {
  desktopAuthorizationUrl,
  endpointsStorageKey,
  endpointsStore,
  siteBaseUrl,
  updateManifestUrl,
} from '../../src/store/endpointsStore';
import { builtInRelayHost } from '../../src/endpoints/deployment';
import { defaultEndpoints } from '../../src/endpoints/rules';
import { installBridge, removeBridge } from '../support/bridgeStub';

const stored = () => JSON.parse(window.localStorage.getItem(endpointsStorageKey) ?? 'null');

const initialEndpoints = endpointsStore.getState();
beforeEach(() => {
  endpointsStore.setState(initialEndpoints, true);
});
afterEach(removeBridge);

describe('endpoints store in a plain browser', () => {
  it('loads the defaults when nothing is stored', async () => {
    await endpointsStore.getState().load();
    expect(endpointsStore.getState()).toMatchObject({ source: 'default', loaded: true, error: null, endpoints: defaultEndpoints });
  });

  it('loads and normalises a stored copy', async () => {
    window.localStorage.setItem(endpointsStorageKey, JSON.stringify({ gatewayBase: 'https://gw.example', hosts: [] }));
    await endpointsStore.getState().load();
    expect(endpointsStore.getState().source).toBe('local');
    expect(endpointsStore.getState().endpoints.gatewayBase).toBe('https://gw.example/v1');
    expect(stored().hosts).toEqual([builtInRelayHost]);
  });

  it('treats bad JSON as nothing stored', async () => {
    window.localStorage.setItem(endpointsStorageKey, '{oops');
    await endpointsStore.getState().load();
    expect(endpointsStore.getState().source).toBe('default');
  });

  it('saves locally only', async () => {
    await expect(endpointsStore.getState().save({ siteBase: 'https://site.example' })).resolves.toEqual({ ok: true });
    expect(endpointsStore.getState()).toMatchObject({ source: 'local', saving: false, error: null });
    expect(stored().siteBase).toBe('https://site.example');
  });

  it('reset forgets the stored copy', async () => {
    window.localStorage.setItem(endpointsStorageKey, JSON.stringify({ siteBase: 'https://site.example' }));
    await endpointsStore.getState().reset();
    expect(endpointsStore.getState()).toMatchObject({ source: 'default', endpoints: defaultEndpoints });
  });
});

describe('endpoints store with the back end', () => {
  it('merges the back end hosts over the stored copy', async () => {
    const backend = { api_base: 'https://api.other.example/api/v1/', hosts: [builtInRelayHost, builtInRelayHost, builtInRelayHost] };
    installBridge({ get_endpoints: { status: 200, body: backend } });
    await endpointsStore.getState().load();
    expect(endpointsStore.getState()).toMatchObject({ source: 'backend', error: null });
    expect(endpointsStore.getState().endpoints.hosts).toHaveLength(3);
    expect(stored().hosts).toHaveLength(3);
  });

  it('keeps the stored copy and reports the failure when the back end fails', async () => {
    installBridge({ get_endpoints: { status: 400, body: 'unknown command' } });
    window.localStorage.setItem(endpointsStorageKey, JSON.stringify({ siteBase: 'https://site.example' }));
    await endpointsStore.getState().load();
    expect(endpointsStore.getState()).toMatchObject({
      source: 'local',
      error: { key: 'endpointsLoadFailedLocal', detail: 'unknown command' },
    });
    expect(endpointsStore.getState().endpoints.siteBase).toBe('https://site.example');
  });

  it('counts a reply that is not an object as a failure', async () => {
    installBridge({ get_endpoints: { status: 200, body: null } });
    await endpointsStore.getState().load();
    expect(endpointsStore.getState().error).toEqual({ key: 'endpointsLoadFailedLocal', detail: 'empty endpoint payload' });
  });

  it('saves through set_endpoints in the back end spelling', async () => {
    const { calls } = installBridge({ set_endpoints: (args) => ({ status: 200, body: args.endpoints }) });
    await expect(endpointsStore.getState().save({ apiBase: 'https://mine.example/api/v1' })).resolves.toEqual({ ok: true });
    const sent = calls[0].args.endpoints as Record<string, unknown>;
    expect(sent.api_base).toBe('https://mine.example/api/v1');
    expect(sent.apiBase).toBeUndefined();
    expect(endpointsStore.getState()).toMatchObject({ source: 'backend', saving: false, error: null });
    // Saved for the program's next start; until then the addresses in use stay.
    expect(endpointsStore.getState().saved.apiBase).toBe('https://mine.example/api/v1');
    expect(endpointsStore.getState().endpoints.apiBase).toBe(defaultEndpoints.apiBase);
  });

  it('uses the program\'s addresses, apart from what it saved and from what the environment set', async () => {
    installBridge({
      get_endpoints: {
        status: 200,
        body: {
          api_base: 'http://127.0.0.1:9/api/v1/',
          gateway_base: 'https://gw.example/v1',
          site_base: 'http://127.0.0.1:9',
          hosts: [builtInRelayHost, builtInRelayHost, builtInRelayHost],
          environment: { api_base: 'DROSSMERE_API_BASE', site_base: 'DROSSMERE_SITE_BASE' },
          saved: { api_base: 'https://stored.example/api/v1/', site_base: `https://${builtInRelayHost}`, hosts: [builtInRelayHost, '127.0.0.1'] },
        },
      },
    });
    await endpointsStore.getState().load();
    const state = endpointsStore.getState();
    expect(state.endpoints).toMatchObject({ apiBase: 'http://127.0.0.1:9/api/v1/', gatewayBase: 'https://gw.example/v1', siteBase: 'http://127.0.0.1:9' });
    expect(siteBaseUrl()).toBe('http://127.0.0.1:9');
    expect(state.saved).toMatchObject({ apiBase: 'https://stored.example/api/v1/', siteBase: `https://${builtInRelayHost}`, hosts: [builtInRelayHost, '127.0.0.1'] });
    expect(state.environment).toEqual({ apiBase: 'DROSSMERE_API_BASE', siteBase: 'DROSSMERE_SITE_BASE' });
    // The page keeps its own update feed: the program's carries no version placeholder.
    expect(state.endpoints.updateEndpoint).toBe(defaultEndpoints.updateEndpoint);
  });

  it('keeps the local copy when the back end refuses the save', async () => {
    installBridge({ set_endpoints: { status: 400, body: { code: 'invalidInput', message: '保存服务端端点失败：找不到配置目录', retryable: false } } });
    const result = await endpointsStore.getState().save({ siteBase: 'https://site.example' });
    expect(result).toEqual({ ok: false, error: '保存服务端端点失败：找不到配置目录' });
    expect(endpointsStore.getState()).toMatchObject({
      source: 'local',
      saving: false,
      error: { key: 'endpointsSyncFailedLocal', detail: '保存服务端端点失败：找不到配置目录' },
    });
    expect(stored().siteBase).toBe('https://site.example');
  });
});

describe('address accessors', () => {
  it('builds the pairing page and the update manifest from the current record', () => {
    expect(desktopAuthorizationUrl()).toBe(`https://${builtInRelayHost}/desktop-auth?flow=desktop`);
    expect(desktopAuthorizationUrl({ userCode: '26KG-DHMF' })).toBe(`https://${builtInRelayHost}/desktop-auth?flow=desktop&code=26KG-DHMF`);
    expect(updateManifestUrl('2.1.35').endsWith('latest.json?r=2.1.35')).toBe(true);
  });
});
