// window.Calvezur, the classic script's, typed from the module's
// declarations as docs/api.md tells a site that keeps the script.
declare const Calvezur: typeof import('@calvezur/client');
