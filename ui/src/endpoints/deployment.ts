// Deployment values of the relay. The back end's build configuration carries the same values;
// the two must agree (legacy-host migration and the default addresses depend on it).

/** The relay's built-in host name. */
export const builtInRelayHost = 'corvane.example';

/** Former host names of the relay; addresses on them move to the built-in host. */
export const legacyRelayHosts: readonly string[] = ['relay.drossmere.example', 'gate.glenvar.example'];

/** The payment provider's shop page for top-ups. */
export const defaultPurchaseUrl = 'https://shop.paylane.example/shop/varnel';

/** Address of the desktop download page, linked from the overview in a plain browser. */
export const desktopDownloadUrl = `https://${builtInRelayHost}/download`;
