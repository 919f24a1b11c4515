// The desktop clients as the last detection found them, with the versions laid over them, and the
// configuration backups. The detection actions answer with an outcome; each caller decides how a
// failure is shown, and the list stays as it was.
import type { StateCreator } from 'zustand';
import { failureText } from '../api/failures';
import { isDesktopClientId, keepKnownVersion, mergeDesktopVersion } from '../api/normalizers';
import type { BackupSummary, ClientRecord, ClientWriteRecovery } from '../api/types';
import { detectClients, detectDesktopVersion } from '../api/wrappers';
import type { AppState, StoreOutcome } from './appStore';

/** The last manual connection test of a client on this page: the key and model it used, and its outcome. */
export interface ConnectionTestRecord {
  keyId: number;
  /** The key's masked text as the key list shows it; a client that holds the key reports the same. */
  maskedKey: string;
  model: string;
  passed: boolean;
}

export interface ClientsSlice {
  clients: ClientRecord[];
  /** By client id; the back end keeps no record of a test, so a reload forgets them. */
  connectionTests: Record<string, ConnectionTestRecord>;
  recordConnectionTest: (clientId: string, test: ConnectionTestRecord) => void;
  backups: BackupSummary[];
  /** A detection is running. */
  loadingClients: boolean;
  loadingBackups: boolean;
  /**
   * The failure of the last detection or version scan; a detection clears it when it starts. A new
   * record for each failure, so that the same text failing again is told again.
   */
  clientDetectionError: { message: string } | null;
  /** What the start-up recovered of an unfinished apply or restore, until the user dismisses it. */
  clientRecovery: ClientWriteRecovery | null;
  setClientRecovery: (recovery: ClientWriteRecovery | null) => void;
  /**
   * Counts the changes this page made to client configuration (apply, import, restore, purify,
   * reset, undo); views whose state depends on those files read again when it moves.
   */
  configurationChanges: number;
  noteConfigurationChanged: () => void;
  setClients: (clients: ClientRecord[]) => void;
  upsertClient: (client: ClientRecord) => void;
  setBackups: (backups: BackupSummary[]) => void;
  /** Detects the clients, each into the list as it is found; the final answer replaces the list. */
  detectClients: () => Promise<StoreOutcome>;
  /** Detection with the desktop versions read alongside and laid over the detected list. */
  detectClientsWithVersions: () => Promise<StoreOutcome>;
  /** Reads the desktop versions and lays them over the list (only `clientId`'s when given); answers the clients updated. */
  detectClientVersions: (clientId?: string) => Promise<ClientRecord[]>;
}

export const createClientsSlice: StateCreator<AppState, [], [], ClientsSlice> = (set, get) => {
  const mergeVersion = (entry: ClientRecord): ClientRecord | null => {
    if (!isDesktopClientId(entry.id)) return null;
    const merged = mergeDesktopVersion(get().clients.find((stored) => stored.id === entry.id), entry);
    get().upsertClient(merged);
    return merged;
  };

  const readVersions = (): Promise<ClientRecord[]> =>
    detectDesktopVersion().catch((failure: unknown) => {
      set({ clientDetectionError: { message: failureText(failure) } });
      return [];
    });

  return {
    clients: [],
    connectionTests: {},
    recordConnectionTest: (clientId, test) =>
      set((state) => ({ connectionTests: { ...state.connectionTests, [clientId]: test } })),
    backups: [],
    loadingClients: false,
    loadingBackups: false,
    clientDetectionError: null,
    clientRecovery: null,
    setClientRecovery: (clientRecovery) => set({ clientRecovery }),
    configurationChanges: 0,
    noteConfigurationChanged: () => set({ configurationChanges: get().configurationChanges + 1 }),
    setClients: (clients) =>
      set((state) => ({
        clients: clients
          .filter((client) => isDesktopClientId(client.id))
          .map((client) => keepKnownVersion(state.clients.find((stored) => stored.id === client.id), client)),
      })),
    upsertClient: (client) =>
      set((state) => {
        if (!isDesktopClientId(client.id)) return {};
        const index = state.clients.findIndex((stored) => stored.id === client.id);
        if (index < 0) return { clients: [...state.clients, client] };
        const stored = state.clients[index];
        const clients = [...state.clients];
        clients[index] = keepKnownVersion(stored, { ...stored, ...client });
        return { clients };
      }),
    setBackups: (backups) => set({ backups }),

    async detectClients() {
      set({ loadingClients: true, clientDetectionError: null });
      try {
        const found = await detectClients(
          (client) => get().upsertClient(client),
          (recovery) => get().setClientRecovery(recovery),
        );
        get().setClients(found);
        return { ok: true };
      } catch (failure) {
        const error = failureText(failure);
        set({ clientDetectionError: { message: error } });
        return { ok: false, error };
      } finally {
        set({ loadingClients: false });
      }
    },

    async detectClientsWithVersions() {
      const versions = readVersions();
      const outcome = await get().detectClients();
      (await versions).forEach(mergeVersion);
      return outcome;
    },

    async detectClientVersions(clientId) {
      const entries = (await readVersions()).filter((entry) => clientId === undefined || entry.id === clientId);
      return entries.map(mergeVersion).filter((merged): merged is ClientRecord => merged !== null);
    },
  };
};
