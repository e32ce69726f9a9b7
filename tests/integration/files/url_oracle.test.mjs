// Compares our WHATWG URL parser with Node's built-in URL on a corpus of inputs.
// Reports agreed/total; fails only on disagreements that matter for file transfers: a different
// scheme, acceptance or href for file/http/https inputs whose host is ASCII.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';

const probe = process.env.URL_PROBE_BIN;

const corpus = [
  // file URLs
  'file:///etc/passwd', 'file://localhost/etc/passwd', 'file://LOCALHOST/x', 'file://host/x', 'file:/x',
  'file:x', 'file:', 'file://', 'file:///', 'file:///a%20b', 'file:///a b', 'file:///a/../b', 'file:///a/./b/',
  'file:///a/%2e%2E/b', 'file:///C:/x', 'file:///C|/x', 'file://C:/x', 'file:c:\\x', 'file:\\\\server\\share',
  'FILE:///UPPER', 'file:///%00', 'file:///a?q#f', 'file:///a#frag', 'file://127.0.0.1/x', 'file://[::1]/x',
  'file:////double', 'file:///tmp/%E2%82%AC', 'file:///tmp/€', 'file:///a%2Fb', ' file:///trim ', 'file:///a\tb\nc',
  'file://localhost', 'file://loc%61lhost/x', 'file:///..', 'file:///a/..', 'file:///a/.',
  // http(s)
  'http://example.com', 'http://example.com/', 'HTTP://EXAMPLE.COM/A', 'https://example.com:443/x',
  'http://example.com:80/x', 'http://example.com:8080/x', 'http://example.com:/x', 'http://example.com:65535/',
  'http://example.com:65536/', 'http://example.com:0/', 'http://a:b@example.com/', 'http://a@b@example.com/',
  'http://@example.com/', 'http://:@example.com/', 'http://user:p%40ss@example.com/', 'http://u ser:pa ss@h/',
  'http:example.com/x', 'http:/example.com/x', 'http:\\\\example.com\\x\\y', 'http://example.com/a/../b/./c',
  'http://example.com/%2e%2e/x', 'http://example.com/a/%2E/b', 'http://example.com/a b', 'http://example.com/a"b<c>d',
  'http://example.com/{x}|^`', "http://example.com/?a b'c\"d", 'http://example.com/#a b`c', 'http://example.com?x',
  'http://example.com#x', 'http://127.0.0.1/', 'http://127.1/', 'http://0x7f.1/', 'http://0177.0.0.1/',
  'http://2130706433/', 'http://1.2.3.4.5/', 'http://1.2.3.256/', 'http://1.2.3.0x100/', 'http://4294967295/',
  'http://4294967296/', 'http://0x/', 'http://1.2.3.4./', 'http://foo.0x/', 'http://foo.09/', 'http://09/',
  'http://[::1]/', 'http://[::1]:8080/', 'http://[0:0:0:0:0:0:0:1]/', 'http://[1:0:0:2::3:0]/', 'http://[::ffff:1.2.3.4]/',
  'http://[1::]/', 'http://[::]/', 'http://[1:2:3:4:5:6:7:8]/', 'http://[1:2:3:4:5:6:7:8:9]/', 'http://[::1/',
  'http://[g::1]/', 'http://[::1.2.3]/', 'http://[::1.2.3.256]/', 'http://[1:2:3:4:5:6:1.2.3.4]/', 'http:///x',
  'http://', 'http://exa mple.com/', 'http://exa%20mple.com/', 'http://ex%41mple.com/', 'http://example.com%2F/',
  'http://a<b/', 'http://a^b/', 'http://a|b/', 'http://a%b/', 'http://xn--nxasmq6b.com/', 'http://xn--abc/',
  'http://xn--/', 'http://EXAMPLE.com./', 'http://.example.com/', 'http://example..com/', 'http://a.b.c.d.e/',
  'https://-leading.com/', 'https://trailing-.com/', 'https://under_score.com/', 'https://example.com\\path',
  'http://example.com/\u0000', 'http://example.com/x\u007f', 'http://h/\u00e9', 'http://h/?\u00e9#\u00e9',
  'http://\u00e9.com/', 'http://\u00c9.com/', 'http://m\u00fcnchen.de/', 'http://\uff45\uff58\uff41\uff4d\uff50\uff4c\uff45.com/',
  'http://example\u3002com/', 'http://ex\u00adample.com/', 'http://\u0440\u0444/', 'http://\u4e2d\u6587.com/',
  'http://e\u0301.com/', 'http://stra\u00dfe.de/',
  // other schemes and odd spellings
  'ftp://example.com/x', 'ftp://example.com:21/', 'ws://h:80/', 'wss://h:443/', 's3://bucket/key', 'S3://Bucket/Key',
  'gs://b/k', 'azblob://c/b', 'mailto:a@b.c', 'data:text/plain,hi', 'javascript:alert(1)', 'urn:isbn:123',
  'sc://host/path', 'sc://HOST/path', 'sc://h:1/p', 'sc://@h/', 'sc:/a/b', 'sc:a/../b', 'sc://\u00e9/', 'sc://a b/',
  'sc://[::1]/', 'sc:', 'sc:?q', 'sc:#f', 'sc://h/a/../b', 'a+b-c.d://x', '1abc://x', '://x', 'noscheme', '',
  'h ttp://x', 'http ://x', 'http://x:y', 'http://x:1a/', 'blob:http://x/y', 'about:blank', 'sc://%/',
];

// Inputs assembled from awkward pieces with a fixed seed, so that every run checks the same set.
function generated(count) {
  let seed = 12345;
  const rand = (n) => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed % n; };
  const pick = (xs) => xs[rand(xs.length)];
  const schemes = ['http:', 'https:', 'file:', 'HTTP:', 'FiLe:', 'ftp:', 'sc:', 'ws:', 's3:', ''];
  const slashes = ['//', '/', '', '///', '\\', '/\\', '////'];
  const users = ['', '', '', 'u@', 'u:p@', ':@', 'a b:c@', 'u@v@', '%41@'];
  const hosts = ['example.com', 'EXAMPLE.COM', 'localhost', 'LOCALHOST', '127.0.0.1', '0x7f.1', '1.2.3', '[::1]',
    '[1:0::2]', 'a.b.', '', 'xn--nxasmq6b', '09', '0x', 'ex%2Dample.com', 'h:8080', 'h:80', 'h:', 'h:443', 'h:99999',
    'a..b', '%zz', 'a%00b', 'a^b', 'münchen.de', '[::ffff:1.2.3.4]', '[::1.2.3.4]', '[1::2::3]', '0177.1',
    '4294967295', '4294967296', '1.2.3.4.5', '\uff25\uff38.com', 'a\tb', 'a\nb.c', ' h ', 'ДОМЕН.рф', 'ß.de',
    'xn--mnchen-3ya.de', 'XN--MNCHEN-3YA.DE', 'a%2eb', '%31.%32.%33.%34', 'h:0', 'h:65535', 'h:1e3'];
  const segs = ['a', '.', '..', '%2e', '%2E%2e', 'b c', 'C:', 'c|', '', 'd%2Fe', '~x', '{y}', '\u00e9', 'f?g', 'h#i', 'j\\k'];
  const tails = ['', '', '?', '?q=1&r', '?a b', "?'", '#', '#f g', '?x#y`z'];
  const out = [];
  for (let i = 0; i < count; i++) {
    let s = pick(schemes) + pick(slashes) + pick(users) + pick(hosts);
    const n = rand(4);
    for (let k = 0; k < n; k++) s += '/' + pick(segs);
    s += pick(tails);
    out.push(s);
  }
  return out;
}
corpus.push(...generated(6000));

test('URL parser agrees with Node URL', () => {
  assert.ok(probe, 'URL_PROBE_BIN must name the probe binary');
  const input = corpus.map((s) => Buffer.from(s, 'utf8').toString('hex')).join('\n') + '\n';
  const run = spawnSync(probe, [], { input, encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  const lines = run.stdout.trimEnd().split('\n');
  assert.equal(lines.length, corpus.length);
  let agreed = 0;
  const serious = [];
  const minor = [];
  corpus.forEach((text, i) => {
    let node = null;
    try { node = new URL(text); } catch { node = null; }
    const parts = lines[i].split('\t');
    const ours = parts[0] === 'ok'
      ? { href: Buffer.from(parts[1], 'hex').toString('utf8'), scheme: parts[2],
          path: parts[3] === '-' ? null : Buffer.from(parts[3], 'hex').toString('latin1') }
      : null;
    let same = (node === null) === (ours === null);
    if (same && node) same = node.href === ours.href && node.protocol === ours.scheme + ':';
    if (same && node && node.protocol === 'file:') {
      if (node.hostname !== '') {
        same = ours.path === null;
      } else {
        // Node refuses %2F and malformed escapes in file paths; we decode %2F like any escape and
        // keep a malformed one as it stands, so only paths Node can convert are compared.
        let expectPath;
        try { expectPath = Buffer.from(fileURLToPath(node), 'utf8').toString('latin1'); } catch { expectPath = undefined; }
        if (expectPath !== undefined) same = expectPath === ours.path;
      }
    }
    if (same) { agreed++; return; }
    const entry = `${JSON.stringify(text)}: node=${node ? node.href : 'failure'} ours=${ours ? ours.href : 'failure'}`;
    const scheme = (node && node.protocol) || (ours && ours.scheme + ':') || '';
    const asciiHost = !/[^\x00-\x7f]/.test(text);
    if (['file:', 'http:', 'https:'].includes(scheme) && asciiHost) serious.push(entry); else minor.push(entry);
  });
  console.log(`URL parser vs Node URL: ${agreed}/${corpus.length} agreed`);
  for (const m of minor) console.log(`  minor: ${m}`);
  for (const s of serious) console.log(`  SERIOUS: ${s}`);
  assert.deepEqual(serious, []);
});
