// The clients the program knows, one row each, as the back end's client table has them. Views
// read ids, names and groups here; a new client is a row.

export const claudeCodeId = 'claude';
export const claudeDesktopId = 'claude-desktop';
export const codexCliId = 'codex-cli';
export const codexDesktopId = 'codex-desktop';

export interface ClientRow {
  id: string;
  name: string;
  /** Clients that share configuration files share a group; a client alone is its own group. */
  configGroup: string;
  /** A desktop client: detected, configured and offered as a tool, in the table's order. */
  desktop: boolean;
}

export const clientTable: readonly ClientRow[] = [
  { id: claudeDesktopId, name: 'Claude Desktop', configGroup: claudeDesktopId, desktop: true },
  { id: codexDesktopId, name: 'ChatGPT Desktop', configGroup: 'codex', desktop: true },
  { id: claudeCodeId, name: 'Claude Code', configGroup: claudeCodeId, desktop: false },
  { id: codexCliId, name: 'Codex CLI', configGroup: 'codex', desktop: false },
];

export const desktopClientOrder: readonly string[] = clientTable.filter((row) => row.desktop).map((row) => row.id);

export const desktopClientIds: ReadonlySet<string> = new Set(desktopClientOrder);

export function isDesktopClientId(id: unknown): boolean {
  return typeof id === 'string' && desktopClientIds.has(id);
}

const codexClientIds: ReadonlySet<string> = new Set(clientTable.filter((row) => row.configGroup === 'codex').map((row) => row.id));

/** One of the clients that read the Codex configuration. */
export function isCodexClientId(id: string): boolean {
  return codexClientIds.has(id);
}

export function clientRowOf(id: string): ClientRow | undefined {
  return clientTable.find((row) => row.id === id);
}

/**
 * Where a detected client's configuration points: "relay" when it is set to the relay (or the
 * back end does not tell), "elsewhere" when its key goes to another provider, "none" when it is
 * not configured.
 */
export type ConfigurationTarget = 'relay' | 'elsewhere' | 'none';

export function configurationTarget(client: { configured?: boolean; configuredForRelay?: boolean }): ConfigurationTarget {
  if (!client.configured) return 'none';
  return client.configuredForRelay === false ? 'elsewhere' : 'relay';
}
