/** The model sync card of the settings page. */
export function ModelSyncPanel() {
  return null;
}
