/** The environment purify card of the settings page. */
export function PurifyPanel() {
  return null;
}
