import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { appStore } from '../../src/store/appStore';
import { endpointsStorageKey, endpointsStore } from '../../src/store/endpointsStore';
import { builtInRelayHost } from '../../src/endpoints/deployment';
import { defaultEndpoints } from '../../src/endpoints/rules';
import type { Updater } from '../../src/hooks/useUpdater';
import { I18nProvider, type Language } from '../../src/i18n';
import { hostsFromText } from '../../src/views/settings/endpointsForm';
import { SettingsView } from '../../src/views/settings/SettingsView';
import { installBridge, removeBridge, type Answer } from '../support/bridgeStub';

const initial = appStore.getState();
const initialEndpoints = endpointsStore.getState();
beforeEach(() => {
  appStore.setState(initial, true);
  endpointsStore.setState(initialEndpoints, true);
});
afterEach(removeBridge);

const updater = {
  state: { checking: false, installing: false, available: false, completed: false, percent: 0 },
  update: null,
  currentVersion: '2.1.35',
  target: 'deb',
  percent: 0,
  hasChecked: false,
  check: async () => {},
  install: async () => {},
} as unknown as Updater;

const ok = (body: unknown) => ({ status: 200, body });
const refused = (message: string) => ({ status: 400, body: { code: 'credential_error', message } });
const secureSettings = ok({ mode: 'secure', systemStoreAvailable: true, backend: 'secret-service', warning: null });

function program(answers: Record<string, Answer> = {}) {
  return installBridge({
    get_endpoints: ok({ hosts: [builtInRelayHost] }),
    set_endpoints: (args) => ok(args.endpoints),
    load_secure_storage_settings: secureSettings,
    ...answers,
  });
}

async function renderSettings(language: Language = 'en') {
  render(
    <I18nProvider initialLanguage={language}>
      <SettingsView updater={updater} />
    </I18nProvider>,
  );
  await waitFor(() => expect(endpointsStore.getState().loaded).toBe(true));
}

const toasts = () => appStore.getState().toasts.map((toast) => [toast.kind, toast.message]);
const field = (key: string) => document.getElementById(`endpoint-${key}`) as HTMLInputElement;
const edit = (key: string, value: string) => fireEvent.change(field(key), { target: { value } });
const problem = (key: string) => screen.queryByTestId(`endpoint-${key}-problem`);

describe('hostsFromText', () => {
  it.each([
    ['drops blanks around hosts and empty lines', 'a.example\n\n  b.example  ', ['a.example', 'b.example']],
    ['drops the carriage return of Windows line ends', 'a.example\r\nb.example\r\n', ['a.example', 'b.example']],
    ['gives nothing for blank text', ' \n \n', []],
    ['keeps each host once, where it first stands', 'b.example\na.example\nb.example\n a.example ', ['b.example', 'a.example']],
  ])('%s', (_name, text, hosts) => {
    expect(hostsFromText(text)).toEqual(hosts);
  });
});

describe('SettingsView server configuration', () => {
  it.each([
    ['an empty API base', 'apiBase', '', 'API base address cannot be empty.', 'API base address'],
    ['a site without http or https', 'siteBase', 'ftp://site.example', 'Website address must begin with http:// or https://.', 'Website address'],
    ['a scheme with nothing after it', 'gatewayBase', 'https:// ', 'Model gateway address must begin with http:// or https://.', 'Model gateway address'],
  ])('%s blocks the save, naming the field by its label', async (_name, key, value, message, fields) => {
    const bridge = program();
    await renderSettings();
    edit(key, value);
    fireEvent.click(screen.getByTestId('endpoints-save'));
    await waitFor(() => expect(problem(key)).toHaveTextContent(message));
    expect(toasts()).toContainEqual(['error', `Fix the following fields: ${fields}`]);
    expect(bridge.calls.map((call) => call.command)).not.toContain('set_endpoints');
  });

  it.each([
    ['en', 'This build checks its built-in update feed; the address cannot be changed here.'],
    ['zh-CN', '此版本只检查内置的更新源，此处不能更改该地址。'],
    ['zh-TW', '此版本只檢查內建的更新來源，此處不能變更該位址。'],
  ] as const)('the update feed is shown fixed as the build\'s own, and a save sends that address (%s)', async (language, line) => {
    const inUse = defaultEndpoints.updateEndpoint;
    // Neither an older page's stored copy nor the program's answer moves it.
    window.localStorage.setItem(endpointsStorageKey, JSON.stringify({ ...defaultEndpoints, updateEndpoint: 'https://stored.example/feed.json' }));
    const bridge = program({ get_endpoints: ok({ hosts: [builtInRelayHost], update_endpoint: 'https://answered.example/feed.json' }) });
    await renderSettings(language);
    await waitFor(() => expect(field('updateEndpoint').value).toBe(inUse));
    expect(field('updateEndpoint').readOnly).toBe(true);
    expect(screen.getByTestId('endpoint-updateEndpoint-fixed')).toHaveTextContent(line);
    // Nothing typed there can reach a save.
    edit('updateEndpoint', 'https://elsewhere.example/feed.json');
    expect(field('updateEndpoint').value).toBe(inUse);
    edit('siteBase', 'https://site.example');
    fireEvent.click(screen.getByTestId('endpoints-save'));
    await waitFor(() => expect(bridge.calls.some((call) => call.command === 'set_endpoints')).toBe(true));
    const sent = bridge.calls.find((call) => call.command === 'set_endpoints')!.args.endpoints as Record<string, unknown>;
    expect(sent.update_endpoint).toBe(inUse);
    expect(problem('updateEndpoint')).toBeNull();
  });

  it('saves the host lines as a list and the edited addresses in the back end spelling', async () => {
    const bridge = program();
    await renderSettings();
    edit('siteBase', 'https://site.example');
    fireEvent.change(document.getElementById('endpoint-hosts')!, { target: { value: 'one.example\n\n  two.example  ' } });
    fireEvent.click(screen.getByTestId('endpoints-save'));
    await waitFor(() => expect(toasts()).toContainEqual(['success', 'Server configuration saved.']));
    const sent = bridge.calls.find((call) => call.command === 'set_endpoints')!.args.endpoints as Record<string, unknown>;
    expect(sent.site_base).toBe('https://site.example');
    // The built-in host is always kept.
    expect(sent.hosts).toEqual(['one.example', 'two.example', builtInRelayHost]);
  });

  it('a save the back end refuses stays local, says so and shows the store text in the card', async () => {
    program({ set_endpoints: refused('disk full'), get_endpoints: refused('offline') });
    await renderSettings();
    edit('siteBase', 'https://site.example');
    fireEvent.click(screen.getByTestId('endpoints-save'));
    await waitFor(() =>
      expect(toasts()).toContainEqual(['warning', 'Saved locally, but the backend rejected the change. The local value is in use.']),
    );
    expect(screen.getByTestId('endpoints-source')).toHaveTextContent('saved on this page only, not yet in VarnelAI');
    expect(screen.getByTestId('endpoints-source')).toHaveClass('vp-badge-warning');
    expect(JSON.parse(window.localStorage.getItem(endpointsStorageKey)!).siteBase).toBe('https://site.example');
    expect(screen.getByTestId('endpoints-error')).toHaveTextContent('Could not read the server configuration from the back end; the locally saved values are in use (offline).');
  });

  it('reload drops an unsaved edit; the badge reads the back end after a load', async () => {
    program();
    await renderSettings();
    expect(screen.getByTestId('endpoints-source')).toHaveClass('vp-badge-success');
    expect(screen.getByTestId('endpoints-source')).toHaveTextContent('Addresses in use: saved in VarnelAI');
    edit('apiBase', 'https://edited.example/api');
    fireEvent.click(screen.getByTestId('endpoints-reload'));
    await waitFor(() => expect(field('apiBase').value).toBe(defaultEndpoints.apiBase));
  });

  it('the open buttons use the saved address, not the edit', async () => {
    const bridge = program();
    await renderSettings();
    edit('siteBase', 'https://unsaved.example');
    fireEvent.click(screen.getByTestId('endpoints-open-site'));
    fireEvent.click(screen.getByTestId('endpoints-open-auth'));
    await waitFor(() => expect(bridge.calls.filter((call) => call.command === 'open_url')).toHaveLength(2));
    const opened = bridge.calls.filter((call) => call.command === 'open_url').map((call) => call.args.url);
    expect(opened).toEqual([defaultEndpoints.siteBase, `${defaultEndpoints.desktopAuthUrl}?flow=desktop`]);
  });
});

// The program as it runs: the addresses it started with (the environment's over its file's) and
// the file, which a save writes and only the next start reads.
function runningProgram(environment: Record<string, string>) {
  const started = {
    api_base: 'http://127.0.0.1:9/api/v1/',
    gateway_base: `https://${builtInRelayHost}/v1`,
    claude_base: `https://${builtInRelayHost}/v1`,
    site_base: 'http://127.0.0.1:9',
    desktop_auth_url: `https://${builtInRelayHost}/desktop-auth`,
    hosts: [builtInRelayHost, builtInRelayHost, builtInRelayHost],
  };
  let file: Record<string, unknown> = { ...started, api_base: `https://${builtInRelayHost}/api/v1/`, site_base: `https://${builtInRelayHost}` };
  return program({
    get_endpoints: () => ok({ ...started, environment, saved: file }),
    set_endpoints: (args) => {
      file = args.endpoints as Record<string, unknown>;
      return ok(file);
    },
  });
}

describe('SettingsView server addresses in use', () => {
  const environment = { api_base: 'DROSSMERE_API_BASE', site_base: 'DROSSMERE_SITE_BASE' };

  it.each([
    ['en', 'Set by DROSSMERE_SITE_BASE', 'a save here does not change them'],
    ['zh-CN', '由 DROSSMERE_SITE_BASE 设定', '在此保存不会改变它们'],
    ['zh-TW', '由 DROSSMERE_SITE_BASE 設定', '在此儲存不會改變它們'],
  ] as const)('shows the addresses the environment sets as in use and marks them (%s)', async (language, badge, note) => {
    runningProgram(environment);
    await renderSettings(language);
    expect(field('siteBase').value).toBe('http://127.0.0.1:9');
    expect(field('siteBase').readOnly).toBe(true);
    expect(screen.getByTestId('endpoint-siteBase-environment')).toHaveTextContent(badge);
    expect(screen.getByTestId('endpoint-apiBase-environment')).toBeInTheDocument();
    // A field the environment leaves alone shows what is saved and can be edited.
    expect(field('desktopAuthUrl').readOnly).toBe(false);
    expect(screen.queryByTestId('endpoint-desktopAuthUrl-environment')).toBeNull();
    expect(screen.getByTestId('endpoints-effective-apiBase')).toHaveTextContent('API: http://127.0.0.1:9/api/v1/');
    expect(screen.getByTestId('endpoints-effective-apiBase-environment')).toHaveTextContent('DROSSMERE_API_BASE');
    expect(screen.queryByTestId('endpoints-effective-gatewayBase-environment')).toBeNull();
    expect(screen.getByTestId('endpoints-environment-note')).toHaveTextContent(note);
    expect(screen.queryByTestId('endpoints-restart-pending')).toBeNull();
  });

  it('saves the file\'s own value of an address the environment sets', async () => {
    const bridge = runningProgram(environment);
    await renderSettings();
    edit('desktopAuthUrl', 'https://auth.example/desktop-auth');
    fireEvent.click(screen.getByTestId('endpoints-save'));
    await waitFor(() => expect(toasts()).toContainEqual(['success', 'Server configuration saved.']));
    const sent = bridge.calls.find((call) => call.command === 'set_endpoints')!.args.endpoints as Record<string, unknown>;
    expect(sent).toMatchObject({ site_base: `https://${builtInRelayHost}`, desktop_auth_url: 'https://auth.example/desktop-auth' });
    // The edit stays in the form after the load that follows; it applies from the next start.
    await waitFor(() => expect(screen.getByTestId('endpoints-restart-pending')).toBeInTheDocument());
    expect(field('desktopAuthUrl').value).toBe('https://auth.example/desktop-auth');
    expect(field('siteBase').value).toBe('http://127.0.0.1:9');
  });

  it('reset puts the built-in addresses in the form, for a save to write', async () => {
    const bridge = runningProgram({});
    await renderSettings();
    edit('desktopAuthUrl', 'https://auth.example/desktop-auth');
    fireEvent.click(screen.getByTestId('endpoints-save'));
    await waitFor(() => expect(screen.getByTestId('endpoints-restart-pending')).toBeInTheDocument());
    fireEvent.click(screen.getByTestId('endpoints-reset'));
    await waitFor(() => expect(field('desktopAuthUrl').value).toBe(defaultEndpoints.desktopAuthUrl));
    expect(bridge.calls.filter((call) => call.command === 'set_endpoints')).toHaveLength(1);
  });

  it('reset says the form is filled and nothing saved; a save then writes exactly the program\'s defaults', async () => {
    // The program runs on its built-in addresses; its file holds an edit saved earlier.
    const builtIn = {
      api_base: `https://${builtInRelayHost}/api/v1/`,
      gateway_base: `https://${builtInRelayHost}/v1`,
      claude_base: `https://${builtInRelayHost}/v1`,
      site_base: `https://${builtInRelayHost}`,
      desktop_auth_url: `https://${builtInRelayHost}/desktop-auth`,
      purchase_url: defaultEndpoints.purchaseUrl,
      payment_result_url: `https://${builtInRelayHost}/payment/result`,
      hosts: [builtInRelayHost, builtInRelayHost, builtInRelayHost],
    };
    let file: Record<string, unknown> = { ...builtIn, api_base: 'https://mine.example/api/v1/' };
    const bridge = program({
      get_endpoints: () => ok({ ...builtIn, environment: {}, saved: file }),
      set_endpoints: (args) => {
        file = args.endpoints as Record<string, unknown>;
        return ok(file);
      },
    });
    await renderSettings();
    expect(screen.getByTestId('endpoints-restart-pending')).toBeInTheDocument();
    expect(screen.queryByTestId('endpoints-reset-filled')).toBeNull();

    fireEvent.click(screen.getByTestId('endpoints-reset'));
    expect(field('apiBase').value).toBe(`https://${builtInRelayHost}/api/v1/`);
    expect(screen.getByTestId('endpoints-reset-filled')).toHaveTextContent('nothing has been saved. Press “Save” to keep them');
    // The file still holds the edit, which is still what a restart would bring.
    expect(screen.getByTestId('endpoints-restart-pending')).toBeInTheDocument();
    expect(bridge.calls.filter((call) => call.command === 'set_endpoints')).toHaveLength(0);

    fireEvent.click(screen.getByTestId('endpoints-save'));
    await waitFor(() => expect(toasts()).toContainEqual(['success', 'Server configuration saved.']));
    const sent = bridge.calls.find((call) => call.command === 'set_endpoints')!.args.endpoints as Record<string, unknown>;
    for (const [name, value] of Object.entries(builtIn)) if (name !== 'hosts') expect([name, sent[name]]).toEqual([name, value]);
    await waitFor(() => expect(screen.queryByTestId('endpoints-reset-filled')).toBeNull());
    await waitFor(() => expect(screen.queryByTestId('endpoints-restart-pending')).toBeNull());
  });

  it('saves and shows the hosts as typed, each once', async () => {
    const bridge = runningProgram({});
    await renderSettings();
    const hosts = document.getElementById('endpoint-hosts') as HTMLTextAreaElement;
    expect(hosts.value).toBe(builtInRelayHost);
    fireEvent.change(hosts, { target: { value: `${builtInRelayHost}\n127.0.0.1\n${builtInRelayHost}` } });
    fireEvent.click(screen.getByTestId('endpoints-save'));
    await waitFor(() => expect(toasts()).toContainEqual(['success', 'Server configuration saved.']));
    const sent = bridge.calls.find((call) => call.command === 'set_endpoints')!.args.endpoints as Record<string, unknown>;
    expect(sent.hosts).toEqual([builtInRelayHost, '127.0.0.1']);
    await waitFor(() => expect(bridge.calls.filter((call) => call.command === 'get_endpoints').length).toBe(2));
    await waitFor(() => expect(hosts.value).toBe(`${builtInRelayHost}\n127.0.0.1`));
  });
});

describe('SettingsView secure storage', () => {
  const storageCalls = (bridge: ReturnType<typeof program>) =>
    bridge.calls.filter((call) => call.command === 'update_secure_storage_mode').map((call) => call.args.mode);

  it('the database choice asks first; cancel changes nothing, confirm switches and warns', async () => {
    const bridge = program({ update_secure_storage_mode: ok({ mode: 'local', migrated: true, backend: 'sqlite', cleanupWarning: null }) });
    await renderSettings();
    fireEvent.click(screen.getByTestId('secure-storage-database'));
    expect(screen.getByTestId('secure-storage-confirm')).toBeInTheDocument();
    fireEvent.click(screen.getByTestId('secure-storage-confirm-cancel'));
    expect(screen.queryByTestId('secure-storage-confirm')).toBeNull();
    expect(storageCalls(bridge)).toEqual([]);

    fireEvent.click(screen.getByTestId('secure-storage-database'));
    // The button names the switch it makes, not a client configuration.
    expect(screen.getByTestId('secure-storage-confirm-confirm')).toHaveTextContent(/^Switch to the local database$/);
    fireEvent.click(screen.getByTestId('secure-storage-confirm-confirm'));
    await waitFor(() => expect(screen.getByTestId('secure-storage-mode')).toHaveTextContent('Local database'));
    expect(storageCalls(bridge)).toEqual(['local']);
    expect(screen.getByTestId('secure-storage-local-warning')).toBeInTheDocument();
    expect(screen.queryByTestId('secure-storage-confirm')).toBeNull();
    expect(toasts()).toContainEqual(['success', 'Secure storage setting saved.']);
  });

  it('a switch whose copy failed is a warning with the back end text, never a success', async () => {
    program({
      update_secure_storage_mode: ok({
        mode: 'local',
        migrated: false,
        backend: 'sqlite',
        cleanupWarning: 'secure storage migration failed: credential is too large',
      }),
    });
    await renderSettings();
    fireEvent.click(screen.getByTestId('secure-storage-database'));
    fireEvent.click(screen.getByTestId('secure-storage-confirm-confirm'));
    await waitFor(() =>
      expect(toasts()).toEqual([
        ['warning', 'Storage mode changed, but old data could not be removed: secure storage migration failed: credential is too large'],
      ]),
    );
    expect(screen.getByTestId('secure-storage-mode')).toHaveTextContent('Local database');
  });

  it('says plainly when the system store is missing, on load and after choosing it', async () => {
    const unavailable = ok({ mode: 'secure', systemStoreAvailable: false, backend: 'secret-service', warning: null });
    const bridge = program({
      load_secure_storage_settings: unavailable,
      update_secure_storage_mode: ok({ mode: 'secure', migrated: false, backend: 'secret-service', cleanupWarning: null }),
    });
    await renderSettings();
    await waitFor(() => expect(screen.getByTestId('secure-storage-unavailable')).toHaveTextContent('Secret Service'));
    fireEvent.click(screen.getByTestId('secure-storage-system'));
    await waitFor(() => expect(storageCalls(bridge)).toEqual(['secure']));
    await waitFor(() => expect(toasts()).toHaveLength(1));
    expect(toasts()[0][0]).toBe('warning');
    expect(toasts()[0][1]).toContain('stay unencrypted in the local database');
  });

  it('a refused change shows the failure and keeps the mode', async () => {
    program({
      load_secure_storage_settings: ok({ mode: 'local', systemStoreAvailable: true }),
      update_secure_storage_mode: refused('secure storage migration failed: no bus'),
    });
    await renderSettings();
    await waitFor(() => expect(screen.getByTestId('secure-storage-mode')).toHaveTextContent('Local database'));
    fireEvent.click(screen.getByTestId('secure-storage-system'));
    await waitFor(() =>
      expect(toasts()).toEqual([['error', 'secure storage migration failed: no bus']]),
    );
    expect(screen.getByTestId('secure-storage-mode')).toHaveTextContent('Local database');
    expect(screen.getByTestId('secure-storage-system')).toBeEnabled();
  });

  it('without the desktop program the mode switches without a command', async () => {
    await renderSettings();
    fireEvent.click(screen.getByTestId('secure-storage-database'));
    await act(async () => fireEvent.click(screen.getByTestId('secure-storage-confirm-confirm')));
    expect(screen.getByTestId('secure-storage-mode')).toHaveTextContent('Local database');
    expect(toasts()).toEqual([['success', 'Secure storage setting saved.']]);
  });
});

describe('SettingsView language and theme', () => {
  it('switches the language and the theme at once', async () => {
    await renderSettings();
    fireEvent.change(screen.getByLabelText('Language'), { target: { value: 'zh-CN' } });
    expect(screen.getByRole('heading', { level: 1 })).toHaveTextContent('设置');
    fireEvent.click(screen.getByTestId('theme-dark'));
    expect(appStore.getState().theme).toBe('dark');
    expect(within(screen.getByTestId('appearance-card')).getByTestId('theme-dark')).toHaveClass('vp-btn-primary');
  });
});
