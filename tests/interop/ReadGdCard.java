// Reads every contact of a GD card in a PC/SC reader with hbci4java's RSA card service and prints
// what it found, one "field: value" line each, for the interoperability test:
//   java -cp hbci4j-core.jar:. ReadGdCard READER < PIN
import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.security.interfaces.RSAPublicKey;
import java.util.Properties;

import org.kapott.hbci.callback.HBCICallbackConsole;
import org.kapott.hbci.manager.HBCIUtils;

import org.kapott.hbci.smartcardio.RSABankData;
import org.kapott.hbci.smartcardio.RSACardService;
import org.kapott.hbci.smartcardio.RSAKeyData;
import org.kapott.hbci.smartcardio.SmartCardService;

public class ReadGdCard {
  public static void main(String[] args) throws Exception {
    String pin = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.US_ASCII)).readLine();
    Properties properties = new Properties();
    properties.setProperty("log.loglevel.default", "1");
    HBCIUtils.init(properties, new HBCICallbackConsole());
    RSACardService card = SmartCardService.createInstance(RSACardService.class, args[0]);
    try {
      // PIN 0x10 of the application DF: VERIFY with P2 90.
      card.verifySoftPIN(0x10, pin.getBytes(StandardCharsets.US_ASCII));
      for (int index = 0; index < 5; ++index) {
        RSABankData bank = card.readBankData(index);
        String prefix = "contact " + (index + 1) + " ";
        System.out.println(prefix + "bank code: " + bank.getBankCode());
        System.out.println(prefix + "user ID: " + bank.getUserId());
        System.out.println(prefix + "customer ID: " + bank.getCustomerId());
        System.out.println(prefix + "address: " + bank.getComAddress());
        System.out.println(prefix + "port: " + bank.getComSuffix());
        System.out.println(prefix + "system ID: " + bank.getSystemId());
        for (RSAKeyData key : card.readKeyData(index)) {
          String modulus = "none";
          if (key.getPublicKey() instanceof RSAPublicKey)
            modulus = ((RSAPublicKey) key.getPublicKey()).getModulus().bitLength() + " bits";
          System.out.println(prefix + "key " + key.getType() + ": state " + key.getStatus() + ", number "
                             + key.getKeyNum() + ", version " + key.getKeyVersion() + ", modulus " + modulus);
        }
        System.out.println(prefix + "signature ID: " + card.readSigId(index));
      }
    } finally {
      card.close();
      HBCIUtils.done();
    }
  }
}
