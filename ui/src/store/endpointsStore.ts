// The page's copy of the service addresses, mirrored in localStorage and exchanged with the back end.
import { useStore } from 'zustand';
import { createStore } from 'zustand/vanilla';
import { failureText } from '../api/failures';
import { isDesktopRuntime } from '../api/invoke';
import { isObject } from '../api/jsonValues';
import { getEndpoints, setEndpoints } from '../api/wrappers';
import {
  copyEndpoints,
  defaultEndpoints,
  environmentSetAddresses,
  fillCurrentVersion,
  fromBackendEndpoints,
  mergeEndpoints,
  type EndpointsRecord,
  type EnvironmentSetAddresses,
} from '../endpoints/rules';
import { authorizationUrlOf, endpointsStorageKey, readStoredEndpoints, storeEndpoints } from '../endpoints/storedEndpoints';

export { endpointsStorageKey };

export type EndpointsSource = 'default' | 'local' | 'backend';

export interface EndpointsState {
  /** The addresses in use: the program's since its start, which the page shows and opens. */
  endpoints: EndpointsRecord;
  /** The addresses a save wrote, in use from the program's next start; what the settings form edits. */
  saved: EndpointsRecord;
  /** The addresses the environment set at the program's start: a save leaves them in use. */
  environment: EnvironmentSetAddresses;
  loaded: boolean;
  saving: boolean;
  /** The last failure of a load or save: which one, and the back end's message. */
  error: EndpointsFailure | null;
  source: EndpointsSource;
  load: () => Promise<EndpointsRecord>;
  save: (edited: Partial<EndpointsRecord>) => Promise<{ ok: true } | { ok: false; error: string }>;
  reset: () => Promise<void>;
}

/** The stored addresses, written back in their merged form. */
export function loadStoredEndpoints(): EndpointsRecord | null {
  const merged = readStoredEndpoints();
  if (merged) storeEndpoints(merged);
  return merged;
}

export interface EndpointsFailure {
  key: 'endpointsLoadFailedLocal' | 'endpointsSyncFailedLocal';
  detail: string;
}

export const endpointsStore = createStore<EndpointsState>()((set, get) => ({
  endpoints: copyEndpoints(defaultEndpoints),
  saved: copyEndpoints(defaultEndpoints),
  environment: {},
  loaded: false,
  saving: false,
  error: null,
  source: 'default',

  async load() {
    const stored = loadStoredEndpoints();
    if (stored) set({ endpoints: stored, saved: stored, source: 'local' });
    if (!isDesktopRuntime()) {
      const endpoints = stored ?? copyEndpoints(defaultEndpoints);
      set({ endpoints, saved: endpoints, environment: {}, loaded: true, error: null, source: stored ? 'local' : 'default' });
      return endpoints;
    }
    try {
      const reply = await getEndpoints();
      if (!isObject(reply)) throw new Error('empty endpoint payload');
      const base = stored ?? defaultEndpoints;
      const endpoints = mergeEndpoints(base, fromBackendEndpoints(reply));
      const saved = isObject(reply.saved) ? mergeEndpoints(base, fromBackendEndpoints(reply.saved)) : endpoints;
      storeEndpoints(endpoints);
      set({ endpoints, saved, environment: environmentSetAddresses(reply.environment), loaded: true, error: null, source: 'backend' });
      return endpoints;
    } catch (error) {
      const endpoints = stored ?? get().endpoints ?? copyEndpoints(defaultEndpoints);
      set({
        endpoints,
        saved: stored ?? get().saved,
        loaded: true,
        source: stored ? 'local' : 'default',
        error: { key: 'endpointsLoadFailedLocal', detail: failureText(error) },
      });
      return endpoints;
    }
  },

  async save(edited) {
    const merged = mergeEndpoints(get().saved, edited);
    set({ saving: true });
    // Without the program the page's copy is all there is, in use at once.
    if (!isDesktopRuntime()) {
      storeEndpoints(merged);
      set({ endpoints: merged, saved: merged, source: 'local', saving: false, error: null, loaded: true });
      return { ok: true };
    }
    try {
      // The program writes its file and keeps its addresses until it restarts; so does the page.
      const reply = await setEndpoints(merged);
      const saved = reply ? mergeEndpoints(merged, fromBackendEndpoints(reply)) : merged;
      set({ saved, saving: false, error: null, source: 'backend', loaded: true });
      return { ok: true };
    } catch (error) {
      const message = failureText(error);
      storeEndpoints(merged);
      set({
        endpoints: merged,
        saved: merged,
        saving: false,
        source: 'local',
        loaded: true,
        error: { key: 'endpointsSyncFailedLocal', detail: message },
      });
      return { ok: false, error: message };
    }
  },

  async reset() {
    try {
      window.localStorage.removeItem(endpointsStorageKey);
    } catch {
      // Nothing stored to forget.
    }
    set({ endpoints: copyEndpoints(defaultEndpoints), saved: copyEndpoints(defaultEndpoints), error: null, source: 'default' });
    // With the program, what it uses and what its file holds come back: nothing was saved.
    await get().load();
  },
}));

export function useEndpointsStore<T>(selector: (state: EndpointsState) => T): T {
  return useStore(endpointsStore, selector);
}

// Accessors: read the record current at the moment of the call.

export const currentEndpoints = (): EndpointsRecord => endpointsStore.getState().endpoints;
export const claudeBaseUrl = (): string => currentEndpoints().claudeBase || currentEndpoints().gatewayBase;
export const siteBaseUrl = (): string => currentEndpoints().siteBase;
export const purchasePageUrl = (): string => currentEndpoints().purchaseUrl.trim();

export function agentEndpoints(): { gatewayBase: string; claudeBase: string; apiBase: string } {
  const endpoints = currentEndpoints();
  return { gatewayBase: endpoints.gatewayBase, claudeBase: claudeBaseUrl(), apiBase: endpoints.apiBase };
}

export function desktopAuthorizationUrl(options: { flow?: string; userCode?: string | null } = {}): string {
  return authorizationUrlOf(currentEndpoints(), options);
}

export function updateManifestUrl(version: string | null | undefined): string {
  return fillCurrentVersion(currentEndpoints().updateEndpoint, version);
}
